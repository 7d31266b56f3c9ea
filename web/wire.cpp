/*
 * Turns a finished reply into the bytes of an HTTP response. wire_body sorts the body into views
 * and a file pointer that borrow from the reply, so the reply must stay alive and unchanged while
 * they are in use. reply_head then writes the status line and fields, taking Content-Length from
 * that same WireBody, and wire_text runs both and joins the parts in memory.
 */
#include "web/wire.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <variant>

#include "web/application.h"
#include "web/forms.h"

namespace mv::http {

namespace bhttp = boost::beast::http;

bool bodiless_status(int status) { return status / 100 == 1 || status == 204 || status == 304; }

std::optional<WireBody> wire_body(const Reply& reply) {
    WireBody out;
    // Decided before `rest` is looked at, so a 304 that carries a file never has its descriptor
    // tested and cannot end as nullopt.
    if (bodiless_status(reply.status)) {
        out.bodiless = true;
        return out;
    }
    out.text = reply.body;
    if (const auto* end = std::get_if<std::shared_ptr<const SharedEnd>>(&reply.rest)) {
        if (*end) out.kept = (*end)->text;
    } else if (const auto* kept = std::get_if<KeptBytes>(&reply.rest)) {
        if (kept->bytes) out.kept = *kept->bytes;
        out.trailer = kept->trailer;
    } else if (const auto* file = std::get_if<FileBody>(&reply.rest)) {
        struct stat st {};
        // fstat runs even when the reply brings its own `st`: a directory or pipe is refused here,
        // whatever size was recorded.
        if (!file->fd || !file->fd->valid() || ::fstat(file->fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        out.file = file;
        // A recorded size wins over the present one, so a file that has grown since is sent only
        // up to the recorded length.
        out.file_size = static_cast<std::uint64_t>(file->st ? file->st->st_size : st.st_size);
    }
    return out;
}

namespace {

// Whether a field of a handler's is one the server writes itself.
bool servers_own(std::string_view name) {
    using boost::beast::iequals;
    // Setting bit 0x20 folds ASCII capitals ('C' 0x43 becomes 'c' 0x63), so most fields skip the
    // three full comparisons.
    const char first = name.empty() ? '\0' : static_cast<char>(name.front() | 0x20);
    return (first == 'c' || first == 't') &&
           (iequals(name, "Connection") || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding"));
}

// Copies without a bounds check and returns the position after the text; the caller must have made
// the room.
char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

}  // namespace

void reply_head(std::string& out, const Reply& reply, const WireBody& body, unsigned version, bool keep_alive) {
    const bool known = bhttp::int_to_status(static_cast<unsigned>(reply.status)) != bhttp::status::unknown;
    const int status = known ? reply.status : 500;
    // Declared out here because `reason` may view it until the status line is written.
    std::string own_reason;
    std::string_view reason;
    if (reply.reason.empty() || !known) {
        reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    } else {
        own_reason = printable_reason(reply.reason);
        reason = own_reason;
    }
    constexpr std::string_view kServer = "\r\nServer: mirvane", kType = "\r\nContent-Type: ",
                               kCookie = "\r\nSet-Cookie: ", kClose = "\r\nConnection: close",
                               kKeep = "\r\nConnection: keep-alive", kLength = "\r\nContent-Length: ";
    const bool interim = status / 100 == 1;
    // Room for the whole head, written in place: the connection's head keeps its room from
    // one reply to the next.
    std::size_t room = 9 + 3 + 1 + reason.size() + 4;
    if (!interim) {
        // An upper bound: keep-alive is the longer Connection line, 20 digits hold the largest
        // 64-bit length, and fields skipped later are counted too.
        room += kServer.size() + kType.size() + reply.content_type.size() + kKeep.size() + kLength.size() + 20;
        for (const auto& [name, value] : reply.headers) room += 4 + name.size() + value.size();
        for (const auto& cookie : reply.cookies) room += kCookie.size() + cookie_header_size(cookie);
    }
    // Only grows: a longer earlier head is overwritten from its start, and the last resize cuts
    // off what remains of it.
    if (out.size() < room) out.resize(room);
    char* const start = out.data();
    // Version 11 gives "1.1" and 10 gives "1.0".
    char* at = put(start, "HTTP/");
    *at++ = static_cast<char>('0' + version / 10 % 10);
    *at++ = '.';
    *at++ = static_cast<char>('0' + version % 10);
    *at++ = ' ';
    at = std::to_chars(at, at + 3, status).ptr;
    *at++ = ' ';
    at = put(at, reason);
    if (!interim) {
        at = put(at, kServer);
        if (status != 304) at = put(put(at, kType), reply.content_type);
        for (const auto& [name, value] : reply.headers) {
            if (servers_own(name)) continue;
            at = put(at, "\r\n");
            at = put(at, name);
            at = put(at, ": ");
            at = put(at, value);
        }
        for (const auto& cookie : reply.cookies) at = write_cookie_header(put(at, kCookie), cookie);
        // HTTP/1.1 connections persist by default and 1.0 ones close, so only the departure from
        // the default is written.
        if (version >= 11 && !keep_alive) at = put(at, kClose);
        if (version < 11 && keep_alive) at = put(at, kKeep);
        // Both arguments use `at` as it was before the assignment, so the limit lies 20 digits
        // past the field name.
        if (!body.bodiless) at = std::to_chars(put(at, kLength), at + kLength.size() + 20, body.length()).ptr;
    }
    at = put(at, "\r\n\r\n");
    out.resize(static_cast<std::size_t>(at - start));
}

std::string reply_head(const Reply& reply, const WireBody& body, unsigned version, bool keep_alive) {
    std::string out;
    reply_head(out, reply, body, version, keep_alive);
    return out;
}

std::string wire_text(const Reply& reply, unsigned version, bool keep_alive, bool head_only) {
    const auto body = wire_body(reply);
    if (!body) return wire_text(error_reply(404, "Not Found"), version, keep_alive, head_only);
    std::string out = reply_head(reply, *body, version, keep_alive);
    // For HEAD the head still states the length the full body would have.
    if (head_only || body->bodiless) return out;
    out.reserve(out.size() + body->length());
    out.append(body->text);
    out.append(body->kept);
    out.append(body->trailer);
    if (body->file) {
        const std::size_t start = out.size();
        out.resize(start + body->file_size);
        std::size_t got = 0;
        while (got < body->file_size) {
            // pread takes its offset explicitly, so the descriptor's shared file position is
            // neither used nor moved.
            const ssize_t n = ::pread(body->file->fd->get(), out.data() + start + got, body->file_size - got,
                                      static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // shrunk meanwhile: the server's connection would end here
            got += static_cast<std::size_t>(n);
        }
        // Drops the zero bytes that no read filled: with file_size 100 and 60 bytes read, 60 stay.
        out.resize(start + got);
    }
    return out;
}

}  // namespace mv::http
