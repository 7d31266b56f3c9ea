#include "web/replycoding.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <variant>

#include "foundation/filekit.h"
#include "foundation/gzipkit.h"
#include "foundation/textkit.h"
#include "web/httpd.h"
#include "web/wire.h"

namespace mv::http {

namespace {

namespace asio = boost::asio;
using boost::beast::iequals;

// The request's fields that decide what its reply becomes, from one pass over them: each
// as one list (the values of a repeated field joined), If-Modified-Since only when sent once.
struct Asked {
    std::optional<std::string_view> accept_encoding, none_match, modified_since;
    bool since_repeated = false;
    std::string joined_encoding, joined_match;  // the values joined, when repeated
};

void join(std::optional<std::string_view>& found, std::string& joined, std::string_view value) {
    if (!found) {
        found = value;
        return;
    }
    if (joined.empty()) joined = *found;
    joined += ", ";
    joined += value;
    found = joined;
}

void read_asked(const Request& request, Asked& asked) {
    for (const auto& [k, v] : request.headers) {
        if (k.size() < 13 || (k[0] != 'a' && k[0] != 'i')) continue;  // shorter than any of them
        if (k == "accept-encoding") {
            join(asked.accept_encoding, asked.joined_encoding, v);
        } else if (k == "if-none-match") {
            join(asked.none_match, asked.joined_match, v);
        } else if (k == "if-modified-since") {
            asked.since_repeated = asked.modified_since.has_value();
            asked.modified_since = v;
        }
    }
}

// Where the reply's fields that the reply coding reads or adds are (-1: not there), from
// one pass over them.
struct Fields {
    int etag = -1, last_modified = -1, cache_control = -1, content_encoding = -1, vary = -1;

    explicit Fields(const Reply& reply) {
        for (std::size_t i = 0; i < reply.headers.size(); ++i) {
            const std::string& k = reply.headers[i].first;
            int* place = nullptr;
            if (iequals(k, "ETag")) place = &etag;
            else if (iequals(k, "Last-Modified")) place = &last_modified;
            else if (iequals(k, "Cache-Control")) place = &cache_control;
            else if (iequals(k, "Content-Encoding")) place = &content_encoding;
            else if (iequals(k, "Vary")) place = &vary;
            if (place && *place < 0) *place = static_cast<int>(i);
        }
    }
    static std::string* at(Reply& reply, int place) {
        return place < 0 ? nullptr : &reply.headers[static_cast<std::size_t>(place)].second;
    }
    // Adds a field to the reply: its place.
    static int add(Reply& reply, std::string_view name, std::string_view value) {
        reply.headers.emplace_back(std::string(name), std::string(value));
        return static_cast<int>(reply.headers.size() - 1);
    }
};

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
bool still_fresh(const Asked& asked, Reply& reply, const Fields& fields) {
    if (asked.none_match) {
        const std::string* tag = Fields::at(reply, fields.etag);
        return tag && tag_listed(*asked.none_match, *tag);
    }
    // A date that is not one, more than one, or one still to come tells nothing of the copy.
    const std::string* modified_text = Fields::at(reply, fields.last_modified);
    if (!asked.modified_since || asked.since_repeated || !modified_text) return false;
    const auto since = parse_http_date(*asked.modified_since);
    const auto modified = parse_http_date(*modified_text);
    return since && modified && *since <= std::time(nullptr) && *modified <= *since;
}

void to_not_modified(Reply& reply) {
    reply.status = 304;
    reply.reason.clear();
    reply.body.clear();
    reply.rest = std::monostate{};
}

void add_vary(Reply& reply, Fields& fields) {
    if (std::string* vary = Fields::at(reply, fields.vary)) {
        if (ascii_lower(*vary).find("accept-encoding") == std::string::npos) *vary += ", Accept-Encoding";
        return;
    }
    fields.vary = Fields::add(reply, "Vary", "Accept-Encoding");
}

// A strong tag becomes weak: the compressed bytes are not those of the plain reply.
void weaken_tag(Reply& reply, const Fields& fields) {
    std::string* tag = Fields::at(reply, fields.etag);
    if (tag && opaque(*tag).size() == trim(*tag).size()) *tag = "W/" + std::string(trim(*tag));
}

// What the file of a reply is: what was told of it when it was opened or found as it was,
// else fstat of it, opened now unless its handler did; nothing when it cannot be had (or is
// not a regular file).
std::optional<struct stat> file_stat(FileBody& file) {
    if (!file.fd || !file.fd->valid()) {
        if (file.st) return S_ISREG(file.st->st_mode) ? file.st : std::nullopt;  // opened when needed
        if (!file.open) return std::nullopt;
        UniqueFd fd = file.open();
        if (!fd.valid()) return std::nullopt;
        file.fd = std::make_shared<UniqueFd>(std::move(fd));
    }
    if (!file.st) {
        struct stat st {};
        if (::fstat(file.fd->get(), &st) != 0) return std::nullopt;
        file.st = st;
    }
    return S_ISREG(file.st->st_mode) ? file.st : std::nullopt;
}

// Opens a file that was only looked at, now that its bytes are needed; false when it cannot
// be opened any more.
bool open_now(FileBody& file) {
    if (file.fd && file.fd->valid()) return true;
    if (!file.open) return false;
    UniqueFd fd = file.open();
    file.open = nullptr;
    if (!fd.valid()) return false;
    file.fd = std::make_shared<UniqueFd>(std::move(fd));
    return true;
}

// What the compression of a file reply comes to.
enum class FileGzip {
    plain,       // sent as it is
    compressed,  // its compressed form is the reply's
    due,         // its compressed form, to be kept, is made off the loop (the file is open)
};

// The compressed body of a file reply (its text empty): kept by identity when it can be
// (made off the loop when it is not yet), else made for this reply: off the loop for a large
// file that has just changed (no identity yet), at once for a small one.
FileGzip compress_file(Reply& reply, FileBody& file, std::size_t size, const KeptFiles::Validators* identity,
                       KeptFiles& kept) {
    if (size <= kept.bound() && (identity || size > read_at_once)) {
        if (identity) {
            if (auto gz = kept.find(identity->identity.tag)) {
                reply.rest = KeptBytes{std::move(gz), {}};
                return FileGzip::compressed;
            }
        }
        return open_now(file) ? FileGzip::due : FileGzip::plain;
    }
    if (size > read_at_once) return FileGzip::plain;
    if (!open_now(file)) return FileGzip::plain;
    auto plain = read_from_start(file.fd->get(), size);
    if (!plain) return FileGzip::plain;
    reply.rest = KeptBytes{std::make_shared<const std::string>(gzip::compress(*plain, gzip::Effort::per_reply)), {}};
    return FileGzip::compressed;
}

// A file reply sent as it is: small files from their bytes kept by identity, or read at once
// (and kept when they can be); larger ones (or grown meanwhile) streamed whole from their
// start. False when the file cannot be opened any more.
bool plain_file(Reply& reply, FileBody& file, std::size_t size, const KeptFiles::Validators* identity,
                KeptFiles& kept) {
    const bool keepable = identity && reply.body.empty() && size <= read_at_once && size <= kept.bound();
    if (keepable) {
        if (auto bytes = kept.find(identity->plain_key)) {
            reply.rest = KeptBytes{std::move(bytes), {}};
            return true;
        }
    }
    if (!open_now(file)) return false;
    if (size > read_at_once) return true;
    auto text = read_from_start(file.fd->get(), size);
    if (!text) return true;
    if (keepable) {
        auto bytes = std::make_shared<const std::string>(std::move(*text));
        kept.put(identity->plain_key, bytes);
        reply.rest = KeptBytes{std::move(bytes), {}};
    } else {
        reply.body += *text;
        reply.rest = std::monostate{};
    }
    return true;
}

// The rest of a file reply whose compressed form is made off the loop, kept by the file's
// identity or, while it has none, made for the requests of that version meanwhile: it goes
// out so once made, else as it is.
asio::awaitable<void> compressed_off_loop(Reply& reply, KeptFiles& kept,
                                          std::shared_ptr<const KeptFiles::Validators> identity, struct stat st) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // Made apart from the co_await: temporaries inside one are not safe with this compiler.
    std::string key = identity ? identity->identity.tag : KeptFiles::racy_key(st);
    auto fd = std::get<FileBody>(reply.rest).fd;
    auto gz = co_await kept.compressed(std::move(key), std::move(fd), size, identity != nullptr);
    if (gz) {
        reply.rest = KeptBytes{std::move(gz), {}};
        reply.headers.emplace_back("Content-Encoding", "gzip");
        co_return;
    }
    if (!plain_file(reply, std::get<FileBody>(reply.rest), size, identity.get(), kept))
        reply = error_reply(404, "Not Found");
}

// Whether an Accept-Encoding value takes gzip: a browser sends the same one at each request,
// so the last answer is kept per thread.
bool takes_gzip(std::string_view accept_encoding) {
    thread_local std::string last;
    thread_local bool takes = false;
    if (last != accept_encoding) {
        last.assign(accept_encoding);
        takes = accepts_gzip(accept_encoding);
    }
    return takes;
}

// Compresses a text reply: its own part, then its shared end as compressed once (sent after
// it, not copied).
void compress_body(Reply& reply) {
    std::shared_ptr<const SharedEnd> end;
    if (auto* shared = std::get_if<std::shared_ptr<const SharedEnd>>(&reply.rest)) end = std::move(*shared);
    reply.rest = std::monostate{};
    if (!end || !end->deflated || !end->deflated->last) {
        if (end) reply.body += end->text;
        reply.body = gzip::compress(reply.body);
        return;
    }
    const gzip::Piece own = gzip::deflate_piece(
        reply.body, false, reply.body.size() <= 1024 ? gzip::Effort::stored : gzip::Effort::per_reply);
    auto [head, trailer] = gzip::join_around(own, *end->deflated);
    reply.body = std::move(head);
    reply.rest = KeptBytes{std::shared_ptr<const std::string>(end->deflated, &end->deflated->deflated),
                           std::move(trailer)};
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
    // The next piece of `text` up to `sep`, taken off it.
    const auto take = [](std::string_view& text, char sep) {
        const std::size_t at = text.find(sep);
        const std::string_view piece = text.substr(0, at);
        text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
        return piece;
    };
    // The weight of a member, 0 to 1 in thousandths; nothing when it is not a weight at all.
    const auto weight = [](std::string_view value) -> std::optional<int> {
        if (value.empty() || value.size() > 5 || (value[0] != '0' && value[0] != '1')) return std::nullopt;
        if (value.size() > 1 && value[1] != '.') return std::nullopt;
        int thousandths = value[0] == '1' ? 1000 : 0;
        for (std::size_t i = 2, scale = 100; i < value.size(); ++i, scale /= 10) {
            if (value[i] < '0' || value[i] > '9') return std::nullopt;
            thousandths += static_cast<int>(scale) * (value[i] - '0');
        }
        if (thousandths > 1000) return std::nullopt;
        return thousandths;
    };
    // A refusal of a coding (weight 0) stands whatever else the list says of it.
    std::optional<bool> gzip, any;
    while (!accept_encoding.empty()) {
        std::string_view item = take(accept_encoding, ',');
        const std::string_view coding = trim(take(item, ';'));
        bool wanted = true, valid = true;
        while (!item.empty()) {
            const std::string_view param = trim(take(item, ';'));
            const std::string_view name = param.substr(0, param.find('='));
            if (!iequals(trim(name), "q")) continue;
            // "q=" and a weight, nothing around the "=": anything else makes the member unreadable.
            const auto q = name.size() == 1 && param.size() > 1 ? weight(param.substr(2)) : std::nullopt;
            if (!q) valid = false;
            else wanted = *q > 0;
        }
        if (!valid) continue;
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) gzip = gzip.value_or(true) && wanted;
        if (coding == "*") any = any.value_or(true) && wanted;
    }
    if (gzip) return *gzip;
    return any.value_or(false);
}

bool compressible_type(std::string_view content_type) {
    const std::string_view type = trim(content_type.substr(0, content_type.find(';')));
    if (type.size() >= 5 && iequals(type.substr(0, 5), "text/")) return true;
    static constexpr std::array<std::string_view, 7> types = {
        "application/json",   "application/javascript", "application/xml",           "application/yaml",
        "application/x-yaml", "image/svg+xml",          "application/manifest+json",
    };
    return std::any_of(types.begin(), types.end(), [type](std::string_view known) { return iequals(type, known); });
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
    // A day the month does not have (31 Feb) is no date.
    std::tm day_start = t;
    day_start.tm_hour = day_start.tm_min = day_start.tm_sec = 0;
    const std::time_t start = timegm(&day_start);
    std::tm back{};
    if (!gmtime_r(&start, &back) || back.tm_mday != t.tm_mday || back.tm_mon != t.tm_mon) return std::nullopt;
    return timegm(&t);
}

// ---- the reply on its way out ---------------------------------------------------------------

std::optional<asio::awaitable<void>> finish_reply(const Request& request, Reply& reply, KeptFiles& kept) {
    // Room for the fields added here (validators, policy, Vary, coding) in one go.
    reply.headers.reserve(reply.headers.size() + 5);
    FileBody* file = std::get_if<FileBody>(&reply.rest);
    const auto* shared = std::get_if<std::shared_ptr<const SharedEnd>>(&reply.rest);
    std::optional<struct stat> st;
    if (file) {
        st = file_stat(*file);
        if (!st) {
            reply = error_reply(404, "Not Found");
            return std::nullopt;
        }
    }
    const std::size_t file_size = st ? static_cast<std::size_t>(st->st_size) : 0;
    const std::size_t size = reply.body.size() + file_size + (shared && *shared ? (*shared)->text.size() : 0);
    Fields fields(reply);
    const bool worth = !bodiless_status(reply.status) && !reply.keep_plain && size >= min_gzip_size &&
                       (!file || reply.body.empty()) && compressible_type(reply.content_type) &&
                       fields.content_encoding < 0;
    Asked asked;
    read_asked(request, asked);
    const bool gzip = worth && takes_gzip(asked.accept_encoding.value_or(""));

    // A file's validators, its tag weak when its compressed form goes.
    std::shared_ptr<const KeptFiles::Validators> identity;
    bool validated = false;
    if (file) {
        identity = kept.validators(*st, std::chrono::system_clock::now());
        if (identity && reply.body.empty() && reply.status == 200 && fields.etag < 0 && fields.last_modified < 0) {
            fields.etag = Fields::add(reply, "ETag", gzip ? identity->weak_tag : identity->identity.tag);
            fields.last_modified = Fields::add(reply, "Last-Modified", identity->last_modified);
            validated = true;
        }
    }
    // Validators without a policy would let a browser guess a lifetime: it asks again instead.
    if (reply.status == 200 && (fields.etag >= 0 || fields.last_modified >= 0) && fields.cache_control < 0)
        fields.cache_control = Fields::add(reply, "Cache-Control", "no-cache");
    if (worth) add_vary(reply, fields);
    if (gzip && !validated) weaken_tag(reply, fields);

    if ((request.method == "GET" || request.method == "HEAD") && reply.status == 200 &&
        still_fresh(asked, reply, fields)) {
        to_not_modified(reply);
        return std::nullopt;
    }

    bool compressed = false;
    if (file) {
        const FileGzip coded = gzip ? compress_file(reply, *file, file_size, identity.get(), kept) : FileGzip::plain;
        if (coded == FileGzip::due) return compressed_off_loop(reply, kept, identity, *st);
        compressed = coded == FileGzip::compressed;
        if (!compressed && !plain_file(reply, *file, file_size, identity.get(), kept)) {
            reply = error_reply(404, "Not Found");
            return std::nullopt;
        }
    } else if (gzip) {
        compress_body(reply);
        compressed = true;
    } else if (shared) {
        if (*shared)
            reply.rest = KeptBytes{std::shared_ptr<const std::string>(*shared, &(*shared)->text), {}};
        else
            reply.rest = std::monostate{};
    }
    if (compressed) Fields::add(reply, "Content-Encoding", "gzip");
    return std::nullopt;
}

}  // namespace mv::http
