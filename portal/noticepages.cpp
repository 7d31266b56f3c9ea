// Handler module "annonce": the organisers' announcement ("annonce.txt" of the event folder)
// as plain text, and a small test text with the current time.
#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "eventdb/eventfile.h"
#include "foundation/corelib.h"
#include "foundation/filekit.h"
#include "foundation/textkit.h"
#include "web/pagekit.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace mv {

namespace {

using boost::asio::awaitable;
using http::Reply;
using http::Request;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        if (c1 < lo || c1 > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            const auto ck = static_cast<unsigned char>(s[i + k]);
            if (ck < 0x80 || ck > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

// The announcement text; nothing when the file cannot be read as UTF-8 text.
std::optional<std::string> read_announcement(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !valid_utf8(bytes)) return std::nullopt;
    return unify_line_ends(bytes);
}

std::filesystem::path announcement_file() {
    return std::filesystem::path(text_form(event_param("sys", "dir"))) / "annonce.txt";
}

awaitable<Reply> hreq_module(Request&, std::string) {
    std::string annonce;
    try {
        // A leading "#" disables the whole file; a byte-order mark is kept as text.
        if (auto text = read_announcement(announcement_file()); text && !text->starts_with('#'))
            annonce = std::move(*text);
    } catch (const std::exception&) {
        annonce.clear();
    }
    co_return response_text(annonce);
}

std::string local_now() { return local_time_text("%Y-%m-%d %H:%M:%S"); }

awaitable<Reply> hreq_text(Request& request, std::string) {
    auto* buf = request.ctx ? dynamic_cast<ZBuffer*>(request.ctx->page_buffer()) : nullptr;
    if (!buf) throw std::logic_error("request without page buffer");
    buf->outx("Bonjour annonce <br>", local_now());
    co_return response_text(buf->get_zone(""));
}

const HandlerTable& table() {
    static const HandlerTable t = {
        {"hreq_module", {hreq_module}},
        {"hreq_text", {hreq_text}},
    };
    return t;
}

}  // namespace

}  // namespace mv

extern "C" const mv::HandlerTable* mirvane_handler_table() { return &mv::table(); }
