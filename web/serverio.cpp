#include "web/serverio.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <limits>
#include <string_view>
#include <tuple>

#include "foundation/textkit.h"
#include "web/application.h"
#include "web/forms.h"
#include "web/wire.h"

namespace mv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Writes `buffers` whole, each piece the client takes moving the deadline on. What the
// socket takes at once is written without waiting for the loop (the socket does not block).
template <class Buffers>
asio::awaitable<error_code> write_paced(Link& link, const Buffers& buffers, ReplyPace& pace) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
        error_code ec;
        std::size_t n = link.socket.write_some(rest, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            link.deadline = pace.deadline();
            std::tie(ec, n) = co_await link.socket.async_write_some(rest, tuple_awaitable);
            if (pace.alive.expired()) co_return error_code(asio::error::operation_aborted);
        }
        if (ec) co_return ec;
        rest.consume(n);
        pace.sent += n;
        pace.progressed = Clock::now();
    }
    co_return error_code{};
}

// Sends the `size` bytes of a file from its start, from the file to the socket by the
// system; a client that takes nothing meanwhile is waited for holding no buffer. A file
// shorter than that by now fails the write (its length was sent).
asio::awaitable<error_code> send_file(Link& link, const FileBody& file, std::uint64_t size, ReplyPace& pace) {
    error_code ec;
    off_t at = 0;
    while (static_cast<std::uint64_t>(at) < size) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - static_cast<std::uint64_t>(at), 1 << 20));
        const ssize_t n = ::sendfile(link.socket.native_handle(), file.fd->get(), &at, want);
        if (n > 0) {
            pace.sent += static_cast<std::uint64_t>(n);
            pace.progressed = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) co_return error_code(n < 0 ? errno : EIO, boost::system::system_category());
        link.deadline = pace.deadline();
        std::tie(ec) = co_await link.socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
        if (pace.alive.expired()) co_return error_code(asio::error::operation_aborted);
        if (ec) co_return ec;
    }
    co_return error_code{};
}

// Whether a Host field's value is a host with an optional port (or empty), as a URI has it.
bool is_host_value(std::string_view value) {
    static constexpr std::string_view allowed = "-._~%!$&'()*+,;=:[]";
    return std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || allowed.find(c) != std::string_view::npos;
    });
}

// The lines of a request head seen so far, up to the blank line that ends it.
struct HeadScan {
    std::size_t scanned = 0;     // bytes at the buffer's start looked at
    std::size_t line_start = 0;  // where the line being read begins
    std::size_t lines = 0;       // the request line and the fields
    bool ended = false;

    // A fault of the head in the bytes held: a bare line feed, or too many fields.
    std::optional<error_code> fault(std::string_view held) {
        for (std::size_t at = ended ? std::string_view::npos : held.find('\n', scanned); at != std::string_view::npos;
             at = held.find('\n', at + 1)) {
            if (at == 0 || held[at - 1] != '\r') return bhttp::error::bad_line_ending;
            if (at - line_start == 1) {
                ended = true;  // the blank line that ends the head
                return std::nullopt;
            }
            line_start = at + 1;
            if (++lines > max_head_fields + 1) return bhttp::error::header_limit;
        }
        scanned = held.size();
        return std::nullopt;
    }
    void consumed(std::size_t used) {
        scanned -= std::min(used, scanned);
        line_start -= std::min(used, line_start);
    }
};

// Sets `text` to `value`, left as it is when equal: a client sends the same fields request
// after request.
void refill(std::string& text, std::string_view value) {
    if (text != value) text.assign(value);
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a request target is a path of plain characters alone (RFC 3986's pchar and "/",
// no percent escape, no query): an origin form whose decoded path is itself.
bool plain_path(std::string_view target) {
    static const std::array<bool, 256> plain = [] {
        std::array<bool, 256> table{};
        for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
        for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
        for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
        for (const char c : std::string_view("-._~!$&'()*+,;=:@/")) table[static_cast<unsigned char>(c)] = true;
        return table;
    }();
    return !target.empty() && target.front() == '/' &&
           std::all_of(target.begin(), target.end(), [](char c) { return plain[static_cast<unsigned char>(c)]; });
}

}  // namespace

asio::awaitable<error_code> read_head(Link& link, beast::flat_buffer& buffer, RequestReader& reader,
                                      Clock::duration time) {
    bool timed = false;
    HeadScan scan;
    for (;;) {
        if (buffer.size() > 0) {
            error_code ec;
            const std::size_t used = reader.put(buffer.data(), ec);
            buffer.consume(used);
            scan.consumed(used);
            if (ec != bhttp::error::need_more && (ec || reader.is_header_done())) co_return ec;
            const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
            if (const auto fault = scan.fault(held)) co_return *fault;
        }
        if (!timed) link.deadline = Clock::now() + time;
        timed = true;
        auto [ec, n] = co_await link.socket.async_read_some(buffer.prepare(16 * 1024), tuple_awaitable);
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

void RequestReader::on_request_impl(bhttp::verb method, beast::string_view method_str, beast::string_view target,
                                    int version, error_code&) {
    method_ = method;
    version_ = static_cast<unsigned>(version);
    refill(req_.method, method_str);
    refill(req_.target, target);
    req_.body.clear();
}

void RequestReader::on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                                  error_code& ec) {
    if (fields_ == max_head_fields) {
        ec = bhttp::error::header_limit;
        return;
    }
    if (fields_ == req_.headers.size()) req_.headers.emplace_back();
    auto& [lowered, text] = req_.headers[fields_++];
    const bool same_name = lowered.size() == name_string.size() &&
                           std::equal(lowered.begin(), lowered.end(), name_string.begin(),
                                      [](char l, char c) { return l == ascii_lower_char(c); });
    if (!same_name) {
        lowered.assign(name_string);
        for (char& c : lowered) c = ascii_lower_char(c);
    }
    refill(text, value);
    switch (name) {
        case bhttp::field::host:
            ++hosts_;
            bad_host_ = bad_host_ || !is_host_value(value);
            break;
        case bhttp::field::transfer_encoding:
            coded_ = true;
            for (const auto& item : split(value, ',')) {
                const std::string_view coding = trim(item);
                if (coding.empty()) continue;
                ++codings_;
                chunked_alone_ = chunked_alone_ && beast::iequals(coding, "chunked");
            }
            break;
        case bhttp::field::content_type:
            if (!content_type_) content_type_.emplace(value);
            break;
        case bhttp::field::expect:
            expect_ = expect_ || beast::iequals(trim(value), "100-continue");
            break;
        case bhttp::field::connection:
            if (!connection_) connection_.emplace(value);
            break;
        default:
            break;
    }
}

void RequestReader::on_header_impl(error_code&) { req_.headers.resize(fields_); }

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
    if (length) req_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestReader::on_body_impl(beast::string_view body, error_code&) {
    req_.body.append(body);
    return body.size();
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) {
    req_.body.append(body);
    return body.size();
}

HeadFacts RequestReader::facts() const {
    HeadFacts facts;
    facts.form = is_form(content_type_.value_or(""));
    facts.expects_continue = expect_ && version_ >= 11;
    // As a message's own keep_alive() reads its first Connection field.
    if (version_ < 11)
        facts.keep_alive = connection_ && bhttp::token_list(*connection_).exists("keep-alive");
    else
        facts.keep_alive = !connection_ || !bhttp::token_list(*connection_).exists("close");
    const auto length = content_length();
    if (req_.target.size() > max_target_size) {
        facts.refusal = error_reply(414, "URI Too Long");
    } else if (length && *length > max_form_size && facts.form) {
        facts.refusal = error_reply(413, "Payload Too Large");
    } else if (coded_ && (codings_ != 1 || !chunked_alone_ || version_ < 11)) {
        // A body framed by any coding but chunked alone, or chunked in HTTP/1.0 (which has
        // no such framing), has no length the server can trust: the connection ends after
        // the refusal, so what follows is never taken as a request.
        facts.refusal = error_reply(400, "Bad Request");
    } else if (hosts_ > 1 || bad_host_ || (hosts_ == 0 && version_ >= 11)) {
        // One Host, and one at least from HTTP/1.1 on: a request naming two sites, or none,
        // is refused rather than guessed at.
        facts.refusal = error_reply(400, "Bad Request");
    }
    return facts;
}

void take_target(Request& req) {
    const std::string_view target(req.target);
    req.query.clear();
    if (plain_path(target)) {
        refill(req.path, target);
        return;
    }
    // Parsed from the request's own copy: Boost.URL reads its query up to a NUL.
    auto url = boost::urls::parse_origin_form(req.target);
    if (!url) throw HttpError(400, "bad request target");
    req.path = url->path();
    if (req.path.find('\0') != std::string::npos) throw HttpError(400, "bad request target");
    if (url->has_query()) {
        boost::urls::encoding_opts opt;
        opt.space_as_plus = true;
        for (const auto& p : boost::urls::params_view(url->encoded_query(), opt))
            req.query.emplace_back(p.key, p.has_value ? p.value : std::string());
    }
}

void release_request(Request& req) {
    req.ctx.reset();
    req.form.reset();
    std::string().swap(req.body);
}

asio::awaitable<error_code> write_reply(Link& link, Reply& reply, std::string& head, unsigned version,
                                        bool keep_alive, bool head_only, ReplyPace& pace) {
    auto body = wire_body(reply);
    if (!body) {
        reply = error_reply(404, "Not Found");
        body = wire_body(reply);
    }
    reply_head(head, reply, *body, version, keep_alive);
    if (head_only || body->bodiless) co_return co_await write_paced(link, asio::buffer(head), pace);
    const std::array<asio::const_buffer, 4> parts{asio::buffer(head), asio::buffer(body->text),
                                                  asio::buffer(body->kept), asio::buffer(body->trailer)};
    error_code ec = co_await write_paced(link, parts, pace);
    if (!ec && body->file) ec = co_await send_file(link, *body->file, body->file_size, pace);
    co_return ec;
}

asio::awaitable<error_code> write_text(Link& link, const std::string& text, Clock::duration time) {
    link.deadline = Clock::now() + time;
    auto [ec, n] = co_await asio::async_write(link.socket, asio::buffer(text), tuple_awaitable);
    co_return ec;
}

asio::awaitable<void> linger(Link& link, std::size_t most, std::weak_ptr<bool> alive) {
    error_code ec;
    link.socket.shutdown(tcp::socket::shutdown_send, ec);
    const auto end = Clock::now() + std::chrono::seconds(5);
    std::size_t dropped = 0;
    std::array<char, 16 * 1024> scrap;
    while (dropped < most && Clock::now() < end) {
        link.deadline = std::min(end, Clock::now() + std::chrono::seconds(1));
        auto [rec, n] = co_await link.socket.async_read_some(asio::buffer(scrap), tuple_awaitable);
        if (alive.expired() || rec) co_return;
        dropped += n;
    }
}

bool peer_has_closed(tcp::socket& socket) {
    if (!socket.is_open()) return true;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace mv::http
