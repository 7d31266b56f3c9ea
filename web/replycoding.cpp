#include "web/replycoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "foundation/filekit.h"
#include "foundation/gzipkit.h"
#include "foundation/textkit.h"
#include "web/httpd.h"

namespace mv::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

// Every value of a request header, joined as one list.
std::optional<std::string> joined_header(const Request& request, std::string_view name) {
    std::optional<std::string> joined;
    for (const auto& [k, v] : request.headers) {
        if (k != name) continue;
        joined = joined ? *joined + ", " + v : v;
    }
    return joined;
}

std::string* find_header(Reply& reply, std::string_view name) {
    for (auto& [k, v] : reply.headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

// The opaque part of an entity tag: without its weakness mark.
std::string_view opaque(std::string_view tag) {
    tag = trim(tag);
    if (tag.size() >= 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/') tag.remove_prefix(2);
    return tag;
}

// Weak comparison (the one If-None-Match uses) against each tag of the list.
bool tag_listed(std::string_view list, std::string_view tag) {
    if (trim(list) == "*") return true;
    for (const auto& item : split(list, ','))
        if (!trim(item).empty() && opaque(item) == opaque(tag)) return true;
    return false;
}

// Whether the browser's copy, described by the request's conditions, is the reply's.
bool still_fresh(const Request& request, Reply& reply) {
    if (const auto none_match = joined_header(request, "if-none-match")) {
        const std::string* tag = find_header(reply, "ETag");
        return tag && tag_listed(*none_match, *tag);
    }
    const auto since_text = request.header("if-modified-since");
    const std::string* modified_text = find_header(reply, "Last-Modified");
    if (!since_text || !modified_text) return false;
    const auto since = parse_http_date(*since_text);
    const auto modified = parse_http_date(*modified_text);
    return since && modified && *modified <= *since;
}

void to_not_modified(Reply& reply) {
    reply.status = 304;
    reply.reason.clear();
    reply.body.clear();
    reply.file.reset();
    reply.opened.reset();
    reply.opened_stat.reset();
    reply.opener = nullptr;
    reply.shared_end.reset();
    reply.tail.reset();
    reply.trailer.clear();
}

void add_vary(Reply& reply) {
    if (std::string* vary = find_header(reply, "Vary")) {
        if (ascii_lower(*vary).find("accept-encoding") == std::string::npos) *vary += ", Accept-Encoding";
        return;
    }
    reply.headers.emplace_back("Vary", "Accept-Encoding");
}

// A strong tag becomes weak: the compressed bytes are not those of the plain reply.
void weaken_tag(Reply& reply) {
    std::string* tag = find_header(reply, "ETag");
    if (tag && opaque(*tag).size() == trim(*tag).size()) *tag = "W/" + std::string(trim(*tag));
}

// Opens the reply's file unless its handler did, and reads what it is; false when it
// cannot be had (or is not a regular file).
bool open_file(Reply& reply, struct stat& st) {
    if (reply.opener && !reply.opened && reply.opened_stat) {  // looked at; opened when needed
        st = *reply.opened_stat;
        return S_ISREG(st.st_mode);
    }
    if (!reply.opened || !reply.opened->valid()) {
        if (!reply.file) return false;
        UniqueFd fd(::open(reply.file->c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return false;
        reply.opened = std::make_shared<UniqueFd>(std::move(fd));
    } else if (reply.opened_stat) {
        st = *reply.opened_stat;
        return S_ISREG(st.st_mode);
    }
    return ::fstat(reply.opened->get(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens a file reply that was only looked at, now that its bytes are needed; false when it
// cannot be opened any more.
bool open_seen(Reply& reply) {
    if (reply.opened && reply.opened->valid()) return true;
    if (!reply.opener) return false;
    UniqueFd fd = reply.opener();
    reply.opener = nullptr;
    if (!fd.valid()) return false;
    reply.opened = std::make_shared<UniqueFd>(std::move(fd));
    return true;
}

// The whole file of a reply from its start, at most `size` bytes, read without moving the
// descriptor's offset (a file not read here is streamed from it); nothing when it has grown
// past them or cannot be read.
std::optional<std::string> read_file(const Reply& reply, std::size_t size) {
    const int fd = reply.opened->get();
    std::string text(size + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const std::size_t want = text.size() - got;
        const ssize_t n = ::pread(fd, text.data() + got, want, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < want) break;  // a regular file reads short only at its end
    }
    if (got > size) return std::nullopt;
    text.resize(got);
    return text;
}

void take_body(Reply& reply, std::string body) {
    reply.body = std::move(body);
    reply.file.reset();
    reply.opened.reset();
    reply.opened_stat.reset();
    reply.opener = nullptr;
}

// A file reply answered by kept bytes in its place.
void take_kept(Reply& reply, std::shared_ptr<const std::string> kept) {
    take_body(reply, std::string());
    reply.tail = std::move(kept);
}

// The compressed body of a file reply: kept by identity when it can be, else made for this
// reply (small files only). False: send it as it is.
bool compress_file(Reply& reply, std::size_t size, const std::optional<FileIdentity>& identity, KeptGzip& kept) {
    const bool keepable = identity && size <= kept.bound();
    if (keepable) {
        if (auto gz = kept.find(identity->tag)) {
            take_kept(reply, std::move(gz));
            return true;
        }
    }
    if (!keepable && size > read_at_once) return false;
    if (!open_seen(reply)) return false;
    auto plain = read_file(reply, size);
    if (!plain) return false;
    auto gz = std::make_shared<const std::string>(
        gzip::compress(*plain, keepable ? gzip::Effort::kept : gzip::Effort::per_reply));
    if (keepable) kept.put(identity->tag, gz);
    take_kept(reply, std::move(gz));
    return true;
}

// Compresses a text reply: its own part, then its shared end as compressed once (sent after
// it, not copied).
void compress_body(Reply& reply) {
    const std::shared_ptr<const SharedEnd> end = std::move(reply.shared_end);
    if (!end || !end->deflated || !end->deflated->last) {
        if (end) reply.body += end->text;
        reply.body = gzip::compress(reply.body);
        return;
    }
    const gzip::Piece own = gzip::deflate_piece(
        reply.body, false, reply.body.size() <= 1024 ? gzip::Effort::stored : gzip::Effort::per_reply);
    auto [head, trailer] = gzip::join_around(own, *end->deflated);
    reply.body = std::move(head);
    reply.tail = std::shared_ptr<const std::string>(end->deflated, &end->deflated->deflated);
    reply.trailer = std::move(trailer);
}

bool no_body_status(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
    // The next piece of `text` up to `sep`, taken off it.
    const auto take = [](std::string_view& text, char sep) {
        const std::size_t at = text.find(sep);
        const std::string_view piece = text.substr(0, at);
        text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
        return piece;
    };
    std::optional<bool> gzip, any;
    while (!accept_encoding.empty()) {
        std::string_view item = take(accept_encoding, ',');
        const std::string_view coding = trim(take(item, ';'));
        bool wanted = true;
        while (!item.empty()) {
            const std::string_view param = trim(take(item, ';'));
            if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
            const std::string_view value = trim(param.substr(2));
            // q=0, q=0.0, q=0.000: refused; anything else up to 1 counts as taken.
            wanted = !(value.find_first_not_of("0.") == std::string_view::npos && !value.empty() && value[0] == '0');
        }
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) gzip = gzip.value_or(false) || wanted;
        if (coding == "*") any = wanted;
    }
    if (gzip) return *gzip;
    return any.value_or(false);
}

bool compressible_type(std::string_view content_type) {
    const std::string type = ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
    if (type.rfind("text/", 0) == 0) return true;
    static constexpr std::array<std::string_view, 7> types = {
        "application/json",   "application/javascript", "application/xml",           "application/yaml",
        "application/x-yaml", "image/svg+xml",          "application/manifest+json",
    };
    return std::find(types.begin(), types.end(), type) != types.end();
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    text = trim(text);
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t len) { return parse_digits(text.substr(at, len)); };
    const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
               second = number(23, 2);
    const std::size_t month = months.find(text.substr(8, 3));
    if (!day || !year || !hour || !minute || !second || month == std::string_view::npos || month % 3 != 0)
        return std::nullopt;
    if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60 || *year < 1970) return std::nullopt;
    std::tm t{};
    t.tm_year = static_cast<int>(*year - 1900);
    t.tm_mon = static_cast<int>(month / 3);
    t.tm_mday = static_cast<int>(*day);
    t.tm_hour = static_cast<int>(*hour);
    t.tm_min = static_cast<int>(*minute);
    t.tm_sec = static_cast<int>(*second);
    return timegm(&t);
}

std::optional<FileIdentity> file_identity(const struct stat& st, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto ns = [](const timespec& t) -> std::int64_t {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    const std::int64_t changed = std::max(ns(st.st_mtim), ns(st.st_ctim));
    const std::int64_t now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    if (now_ns - changed < duration_cast<nanoseconds>(racy_margin).count()) return std::nullopt;
    std::uint64_t h = text_hash(std::to_string(st.st_dev));
    for (const std::int64_t part : {static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                                    ns(st.st_mtim), ns(st.st_ctim)}) {
        h = text_hash(":", h);
        h = text_hash(std::to_string(part), h);
    }
    // The later of the times: a file put in place with an older modification time (a copy
    // keeping its times) is still newer than what a browser has.
    return FileIdentity{entity_tag(h), std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec)};
}

// ---- kept compressed files ----------------------------------------------------------------

std::shared_ptr<const std::string> KeptGzip::find(const std::string& key) {
    std::lock_guard lock(m_);
    const auto* gz = kept_.find(key);
    return gz ? *gz : nullptr;
}

void KeptGzip::put(const std::string& key, std::shared_ptr<const std::string> gz) {
    std::lock_guard lock(m_);
    const std::size_t size = gz->size() + key.size();
    kept_.put(key, std::move(gz), size);
}

void KeptGzip::set_bound(std::size_t bytes) {
    std::lock_guard lock(m_);
    kept_.set_bound(bytes);
}

std::size_t KeptGzip::bound() const {
    std::lock_guard lock(m_);
    return kept_.bound();
}

std::size_t KeptGzip::bytes() const {
    std::lock_guard lock(m_);
    return kept_.weight();
}

// ---- the reply on its way out ---------------------------------------------------------------

void finish_reply(const Request& request, Reply& reply, KeptGzip& kept) {
    const bool from_file = reply.file.has_value() || reply.opened != nullptr || reply.opener != nullptr;
    struct stat st {};
    std::optional<FileIdentity> identity;
    if (from_file) {
        if (!open_file(reply, st)) {
            reply = error_reply(404, "Not Found");
            return;
        }
        identity = file_identity(st, std::chrono::system_clock::now());
        if (identity && reply.status == 200 && !find_header(reply, "ETag") && !find_header(reply, "Last-Modified")) {
            reply.headers.emplace_back("ETag", identity->tag);
            reply.headers.emplace_back("Last-Modified", http_date(identity->modified));
        }
    }
    // Validators without a policy would let a browser guess a lifetime: it asks again instead.
    if (reply.status == 200 && (find_header(reply, "ETag") || find_header(reply, "Last-Modified")) &&
        !find_header(reply, "Cache-Control"))
        reply.headers.emplace_back("Cache-Control", "no-cache");

    const std::size_t size = from_file ? static_cast<std::size_t>(st.st_size)
                                       : reply.body.size() + (reply.shared_end ? reply.shared_end->text.size() : 0);
    const bool worth = !no_body_status(reply.status) && !reply.keep_plain && size >= min_gzip_size &&
                       (!from_file || size <= max_gzip_file) && compressible_type(reply.content_type) &&
                       !find_header(reply, "Content-Encoding");
    const bool gzip = worth && accepts_gzip(joined_header(request, "accept-encoding").value_or(""));
    if (worth) add_vary(reply);
    if (gzip) weaken_tag(reply);

    if ((request.method == "GET" || request.method == "HEAD") && reply.status == 200 && still_fresh(request, reply)) {
        to_not_modified(reply);
        return;
    }

    bool compressed = false;
    if (from_file) {
        compressed = gzip && compress_file(reply, size, identity, kept);
        if (!compressed && !open_seen(reply)) {
            reply = error_reply(404, "Not Found");
            return;
        }
        // Read at once when small; else (or grown meanwhile) streamed whole, from its start.
        if (!compressed && size <= read_at_once) {
            if (auto body = read_file(reply, size)) take_body(reply, std::move(*body));
        }
    } else if (gzip) {
        compress_body(reply);
        compressed = true;
    } else if (reply.shared_end) {
        reply.tail = std::shared_ptr<const std::string>(reply.shared_end, &reply.shared_end->text);
    }
    reply.shared_end.reset();
    if (!request.sends_shared_end && (reply.tail || !reply.trailer.empty())) {
        if (reply.tail) reply.body += *reply.tail;
        reply.body += reply.trailer;
        reply.tail.reset();
        reply.trailer.clear();
    }
    if (compressed) reply.headers.emplace_back("Content-Encoding", "gzip");
}

}  // namespace mv::http
