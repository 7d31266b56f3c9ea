#pragma once
// Login tokens ended at logout, each until its own end ("exp"): held in memory for the checks
// and, once the start names a folder (the sessions folder), in its file "revoked-tokens", so
// that no restart gives a logged-out token back. A token is known by a digest of its
// signature (its claims hold a random "jti"); the file holds one line per token, its end and
// that digest, and never the token.
//
// Bounded: at most kMaxTokens in memory. When they are that many, those that end first make
// room and every token ending no later than them is refused from then on (tokens end in the
// order of issue): a few sessions more must log in again, a revoked one never comes back. The
// file holds what memory holds, with the lines appended since it was last written whole (it
// is written whole again past twice as many lines as tokens, and at each start).
//
// A start whose folder cannot hold the file (none named, a file that cannot be read or
// written) refuses every token issued before it: a logout of an earlier run may be lost.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace mv::revokedtokens {

inline constexpr std::size_t kMaxTokens = 10000;
inline constexpr std::string_view kFileName = "revoked-tokens";

// The token of `signature` revoked until `exp` (seconds since 1970). Its line goes to the
// file's writer, off the calling thread.
void add(std::string_view signature, long long exp);
// Whether the token of `signature`, ending at `exp`, is refused.
bool has(std::string_view signature, long long exp);
// Tokens revoked and not yet ended.
std::size_t live();

// At the start, before any request: the revocations kept in `folder`'s file are read (those
// ended dropped, the file written whole again), and later ones go there. Without a folder, or
// when its file cannot be read or written, every token issued before `now` (whose end comes
// before now plus a token's life, `life_seconds`) is refused; the console says why. Answers
// whether the revocations are kept on the disk.
bool keep_in(const std::optional<std::filesystem::path>& folder, long long now, long long life_seconds);
// The file in use; none while revocations live in memory only.
std::optional<std::filesystem::path> file();

// Waits, off the loop, until every revocation added before the call is on the disk (at once
// when none is kept there). False when the file could not be written: the console has said
// why, and the revocation holds in memory until the stop.
boost::asio::awaitable<bool> on_disk();
// Blocks until every revocation added so far is written (tests, the stop).
void flush();
// Writes what waits, then ends and joins the writer's thread (it starts again with the next
// revocation).
void stop_writer();

// Forgets every revocation and the file (as a fresh process; tests).
void reset();

}  // namespace mv::revokedtokens
