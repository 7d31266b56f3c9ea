#pragma once
// Login tokens ended at logout, each until its own end ("exp"), kept by account: held in
// memory for the checks and, once the start names a folder (the sessions folder), in its file
// "revoked-tokens", so that no restart gives a logged-out token back. A token is known by a
// digest of its signature (its claims hold a random "jti"), an account by a digest of its
// name; the file holds one line per token (its end, its digest, its account's digest) and
// never the token nor the name.
//
// Bounded per account: at most kPerAccount tokens of one account. Past that, the one ending
// first makes room and every token of that account ending no later is refused from then on
// (tokens end in the order of issue): that account's older sessions end, never another
// account's. At most kMaxAccounts accounts: past that (more accounts with logouts than a
// venue has arbiters), the account whose tokens end first goes, and every token ending no
// later, of any account, is refused. The file holds what memory holds, with the lines
// appended since it was last written whole (it is written whole again past twice as many
// lines as tokens, after a failed write, and at each start).
//
// A start whose folder cannot hold the file (none named, a file that cannot be read or
// written) refuses every token issued before it: a logout of an earlier run may be lost.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace mv::revokedtokens {

inline constexpr std::size_t kPerAccount = 128;
inline constexpr std::size_t kMaxAccounts = 256;
inline constexpr std::string_view kFileName = "revoked-tokens";

// Why a token is refused; `none` when it is not.
enum class Refusal {
    none,
    at_logout,            // its own logout
    older_than_logouts,   // its account passed kPerAccount logouts kept, this token ending no later
    before_start,         // issued before a start that could not read the logouts kept
    older_than_kept,      // ending no later than logouts kept without their account
};
// The refusal's cause in the console's words (English, as the token check's other causes).
std::string_view cause(Refusal refusal);

// The token of `signature`, issued to `account` (the account's one name), revoked until `exp`
// (seconds since 1970). Its line goes to the file's writer, off the calling thread. A token
// already revoked whose line a failed write left off the disk is written again.
void add(std::string_view account, std::string_view signature, long long exp);
// Whether the token of `signature`, issued to `account` and ending at `exp`, is refused.
Refusal refused(std::string_view account, std::string_view signature, long long exp);
// Tokens revoked and not yet ended, all accounts together.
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
// why, and the revocation holds in memory until the stop (a later add writes it again).
boost::asio::awaitable<bool> on_disk();
// Blocks until every revocation added so far has been written or failed (tests, the stop).
void flush();
// Writes what waits, then ends and joins the writer's thread "mv-revoked" (a QueueWorker:
// the next revocation starts it again).
void stop_writer();

// Forgets every revocation and the file (as a fresh process; tests).
void reset();

}  // namespace mv::revokedtokens
