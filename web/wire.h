#pragma once
// A finished reply as it goes on the wire: one writer of every reply's head, and the body's
// parts after it. The server sends them on its socket; callers without one take them joined.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/httpcore.h"

namespace mv::http {

// Whether a status's reply has no body (1xx, 204, 304): the one rule of the server and of
// the reply coding.
bool bodiless_status(int status);

// What a reply's body is on the wire: its text, then kept bytes and their trailer (a shared
// end counts as kept bytes) or the `file_size` bytes of a file from its start. A reply with
// a bodiless status has none (no length either).
struct WireBody {
    std::string_view text;
    std::string_view kept;
    std::string_view trailer;
    const FileBody* file = nullptr;
    std::uint64_t file_size = 0;
    bool bodiless = false;
    std::uint64_t length() const { return text.size() + kept.size() + trailer.size() + file_size; }
};
// Nothing for a file body whose file is not open (or not known by fstat): such a reply cannot
// be sent as it is.
std::optional<WireBody> wire_body(const Reply& reply);

// The head of a finished reply: the status line (a status outside the known set goes out as
// 500), Server, Content-Type (none for a 304), the reply's fields and cookies in order (its
// own Connection, Content-Length and Transfer-Encoding left out: they are the server's), the
// connection's wish where the version does not imply it, the body's length unless the status
// has no body, blank line. An interim reply (1xx, "100 Continue") is its status line alone:
// the final reply follows it on the same connection.
std::string reply_head(const Reply& reply, const WireBody& body, unsigned version, bool keep_alive);
// The same written into `out` (its room kept from one reply to the next).
void reply_head(std::string& out, const Reply& reply, const WireBody& body, unsigned version, bool keep_alive);

// A finished reply whole as the server sends it (without its body for a HEAD request), a
// file's bytes read; a file reply that cannot be read is sent as the server sends it, a 404.
std::string wire_text(const Reply& reply, unsigned version, bool keep_alive, bool head_only);

}  // namespace mv::http
