#include "web/wire.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <variant>

#include "web/application.h"
#include "web/forms.h"

namespace mv::http {

namespace bhttp = boost::beast::http;

bool bodiless_status(int status) { return status / 100 == 1 || status == 204 || status == 304; }

std::optional<WireBody> wire_body(const Reply& reply) {
    WireBody out;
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
        if (!file->fd || !file->fd->valid() || ::fstat(file->fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        out.file = file;
        out.file_size = static_cast<std::uint64_t>(file->st ? file->st->st_size : st.st_size);
    }
    return out;
}

void reply_head(std::string& out, const Reply& reply, const WireBody& body, unsigned version, bool keep_alive) {
    const bool known = bhttp::int_to_status(static_cast<unsigned>(reply.status)) != bhttp::status::unknown;
    const int status = known ? reply.status : 500;
    char digits[24];
    const auto number = [&digits](auto value) {
        return std::string_view(digits, static_cast<std::size_t>(
                                            std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
    };
    out.clear();
    out.reserve(384);
    out += "HTTP/";
    out += static_cast<char>('0' + version / 10 % 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    out += number(status);
    out += ' ';
    if (reply.reason.empty() || !known)
        out.append(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    else
        out += printable_reason(reply.reason);
    if (status / 100 == 1) {
        out += "\r\n\r\n";
        return;
    }
    const auto line = [&out](std::string_view name, std::string_view value) {
        out += "\r\n";
        out.append(name);
        out += ": ";
        out.append(value);
    };
    line("Server", "mirvane");
    if (status != 304) line("Content-Type", reply.content_type);
    for (const auto& [name, value] : reply.headers) {
        using boost::beast::iequals;
        const char first = name.empty() ? '\0' : static_cast<char>(name.front() | 0x20);
        if ((first == 'c' || first == 't') && (iequals(name, "Connection") || iequals(name, "Content-Length") ||
                                               iequals(name, "Transfer-Encoding")))
            continue;
        line(name, value);
    }
    for (const auto& cookie : reply.cookies) {
        line("Set-Cookie", "");
        append_cookie_header(out, cookie);
    }
    if (version >= 11 && !keep_alive) line("Connection", "close");
    if (version < 11 && keep_alive) line("Connection", "keep-alive");
    if (!body.bodiless) line("Content-Length", number(body.length()));
    out += "\r\n\r\n";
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
            const ssize_t n = ::pread(body->file->fd->get(), out.data() + start + got, body->file_size - got,
                                      static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // shrunk meanwhile: the server's connection would end here
            got += static_cast<std::size_t>(n);
        }
        out.resize(start + got);
    }
    return out;
}

}  // namespace mv::http
