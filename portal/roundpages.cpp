// Handler module "ronde": the round page, the round feed with the players' references, the
// fixed test feed and the greeting. The result entry lives in resultentry.cpp.
#include "portal/roundpages.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/gzipkit.h"
#include "foundation/jsonwriter.h"
#include "foundation/textkit.h"
#include "portal/filework.h"
#include "tournament/tournament.h"
#include "tournament/tourneyjson.h"
#include "web/pagefiles.h"
#include "web/pagekit.h"
#include "web/replycoding.h"
#include "web/webauth.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace mv::roundpages {

namespace {

using boost::asio::awaitable;
using http::Reply;
using http::Request;

constexpr const char* PAGE_GREETING = "Tables de la ronde<br>";
constexpr const char* MODULE_GREETING = "Module ronde: tables et saisie des résultats<br>";

ZBuffer& page_buffer(Request& request) {
    ZBuffer* buf = request.ctx ? dynamic_cast<ZBuffer*>(request.ctx->page_buffer()) : nullptr;
    if (!buf) throw std::logic_error("request without page buffer");
    return *buf;
}

// A round as a decimal whole number may be written: blanks around, an optional sign.
int round_number(std::string_view text) {
    if (const auto value = parse_int(text)) return *value;
    throw std::invalid_argument("ronde invalide: '" + std::string(text) + "'");
}

// The round (0 when not given) and the tournament (`ident` when not given) of a path's first
// two segments, "<tournament>/<round>".
std::pair<int, std::optional<std::string>> get_param(std::optional<std::string> ident, std::string_view first,
                                                     std::string_view second) {
    int rnd = 0;
    if (!first.empty()) ident = std::string(first);
    if (!second.empty()) rnd = round_number(second);
    return {rnd, std::move(ident)};
}

std::pair<int, std::optional<std::string>> get_param(std::optional<std::string> ident,
                                                     const std::vector<std::string>& segments) {
    return get_param(std::move(ident), segments.empty() ? std::string_view() : std::string_view(segments[0]),
                     segments.size() > 1 ? std::string_view(segments[1]) : std::string_view());
}

// The first two "/"-separated segments of `rest`, empty when absent.
std::pair<std::string_view, std::string_view> first_two(std::string_view rest) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {rest, {}};
    const std::string_view after = rest.substr(slash + 1);
    return {rest.substr(0, slash), after.substr(0, after.find('/'))};
}

std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

std::pair<int, std::optional<std::string>> ya_helper_get_param(const std::vector<std::string>& segments) {
    return get_param(std::nullopt, segments);
}

std::pair<int, std::optional<std::string>> helper_get_param(const Value& list_db,
                                                            const std::vector<std::string>& segments) {
    std::optional<std::string> ident;
    auto extra = list_db.find("extra");
    if (extra != list_db.end() && extra->is_array() && !extra->empty()) {
        const Value& title = (*extra)[0].at("Title");
        ident = title.is_string() ? title.get<std::string>() : text_form(title);
    }
    return get_param(std::move(ident), segments);
}

namespace {

// The round feed's text from "info" on, made once per version of the pairing file.
// `built` false: that round of that file cannot be built (the feed is null).
struct FeedPart {
    // The round asked (0: the last one) and the tournament it was made from (its serial).
    std::string trn_id;
    int rnd = 0;
    std::uint64_t serial = 0;
    bool built = false;
    // The text as every reply ends with it, and compressed, and a fingerprint of it for the
    // feed's entity tag.
    std::shared_ptr<const http::SharedEnd> end;
    std::string shown;  // its fingerprint's hexadecimal digits
    // The text in chunks of kChunkRows rows compressed apart, where `end` has them: the next
    // part after an entry compresses again only the chunks whose text changed.
    struct Chunk {
        std::size_t from = 0;  // in the text
        std::size_t size = 0;
        std::size_t z_from = 0;  // in the compressed text
        std::size_t z_size = 0;
        std::uint32_t crc = 0;
        bool last = false;
    };
    std::vector<Chunk> chunks;
};

// Rows per compressed chunk: some ten kilobytes of text, enough for deflate to do well.
constexpr std::size_t kChunkRows = 48;

std::string feed_key(const std::string& trn_id, int rnd) { return "ronde.tbl/" + trn_id + "/" + std::to_string(rnd); }

// The feed's reads of a file run on a worker of their own: never queued behind a write
// that waits for the file.
std::string reader_key(const std::string& db_name) { return db_name + "\n(lecture)"; }

// The end of a feed's text: ", \"info\": <info>, \"data\": <rows>}", with where its chunks end
// (after every kChunkRows rows, and at its end).
std::pair<std::string, std::vector<std::size_t>> feed_end_text(const FeedText& feed) {
    static constexpr std::string_view kInfo = ", \"info\": ", kData = ", \"data\": ";
    std::string end;
    end.reserve(kInfo.size() + feed.info.size() + kData.size() + feed.data.size() + 1);
    end += kInfo;
    end += feed.info;
    end += kData;
    const std::size_t data_at = end.size();
    end += feed.data;
    end += '}';
    std::vector<std::size_t> bounds;
    for (std::size_t row = kChunkRows; row < feed.row_ends.size(); row += kChunkRows)
        bounds.push_back(data_at + feed.row_ends[row - 1]);
    bounds.push_back(end.size());
    return {std::move(end), std::move(bounds)};
}

// The feed part of `text` in chunks ending at `bounds`, each compressed unless `earlier` (a
// part made before, of any version) has the very same chunk at the same place.
std::shared_ptr<FeedPart> feed_part_of(std::string text, const std::vector<std::size_t>& bounds,
                                       const FeedPart* earlier) {
    auto part = std::make_shared<FeedPart>();
    const std::string_view before =
        earlier && earlier->built ? std::string_view(earlier->end->text) : std::string_view();
    const std::string* before_z = earlier && earlier->built ? &earlier->end->deflated->deflated : nullptr;
    std::vector<gzip::Piece> pieces;
    pieces.reserve(bounds.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        FeedPart::Chunk chunk;
        chunk.from = from;
        chunk.size = bounds[i] - from;
        chunk.last = i + 1 == bounds.size();
        const std::string_view plain(text.data() + from, chunk.size);
        gzip::Piece piece;
        const FeedPart::Chunk* same = before_z && i < earlier->chunks.size() ? &earlier->chunks[i] : nullptr;
        if (same && same->last == chunk.last && same->size == chunk.size &&
            before.substr(same->from, same->size) == plain) {
            piece.deflated = before_z->substr(same->z_from, same->z_size);
            piece.crc = same->crc;
            piece.size = same->size;
            piece.last = same->last;
        } else {
            piece = gzip::deflate_piece(plain, chunk.last, gzip::Effort::renewed);
        }
        chunk.crc = piece.crc;
        chunk.z_size = piece.deflated.size();
        part->chunks.push_back(chunk);
        pieces.push_back(std::move(piece));
        from = bounds[i];
    }
    std::vector<const gzip::Piece*> order;
    std::size_t z_from = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        order.push_back(&pieces[i]);
        part->chunks[i].z_from = z_from;
        z_from += pieces[i].deflated.size();
    }
    auto end = std::make_shared<http::SharedEnd>();
    end->deflated = std::make_shared<const gzip::Piece>(gzip::chain(order));
    part->shown = hex_text(text_hash(text));
    end->text = std::move(text);
    part->end = std::move(end);
    part->built = true;
    return part;
}

std::size_t bytes_of(const FeedPart& part) {
    return sizeof(FeedPart) + part.trn_id.capacity() + part.chunks.capacity() * sizeof(FeedPart::Chunk) +
           (part.end ? part.end->text.capacity() : 0) +
           (part.end && part.end->deflated ? part.end->deflated->deflated.capacity() : 0);
}

// The feed part of round `rnd` (0: the last one) of the loaded tournament `trn`, with the
// unchanged chunks of `earlier` (made before, of any version) taken as they are. A round that
// the tournament cannot give makes a part that is not built.
std::shared_ptr<FeedPart> make_feed_part(const CTournoi& trn, const std::string& trn_id, int rnd,
                                         const FeedPart* earlier) {
    std::shared_ptr<FeedPart> part;
    try {
        auto [text, bounds] = feed_end_text(round_feed_text(trn, trn_id, rnd));
        part = feed_part_of(std::move(text), bounds, earlier);
    } catch (const std::exception&) {
        part = std::make_shared<FeedPart>();
    }
    part->trn_id = trn_id;
    part->rnd = rnd;
    part->serial = trn.serial();
    return part;
}

// Called on the thread that makes a feed for a reader (not one a write of ours makes again),
// with the feed's key: tests count them with it.
std::atomic<void (*)(const char*)> build_hook{nullptr};

// Builds the feed's text from the tournament as loaded, shared read-only. A load that fails
// is not kept (the next request tries again); a round that the loaded tournament cannot
// give is.
pairingfile::Reading<FeedPart> read_feed_part(const std::string& db_name, const std::string& trn_id, int rnd) {
    if (const auto hook = build_hook.load()) hook(feed_key(trn_id, rnd).c_str());
    const auto model = loaded_tournoi(db_name);
    const auto earlier = pairingfile::kept_earlier<FeedPart>(db_name, feed_key(trn_id, rnd));
    auto part = make_feed_part(*model.value, trn_id, rnd, earlier.get());
    const std::size_t bytes = bytes_of(*part);
    return {std::move(part), bytes, model.current};
}

// After a write of ours, the feeds kept for the file as it was, made again from the
// tournament brought up to date (the same after a check-in, which changes no feed) and
// kept for the file as the write left it: the phones' next polls find them.
void remake_feeds(const std::string& db_name, const pairingfile::WriteSpan& span, const CTournoi& now) {
    for (const auto& [key, part] : pairingfile::kept_at<FeedPart>(db_name, span.before)) {
        try {
            std::shared_ptr<const FeedPart> next = part;
            if (part->serial != now.serial()) next = make_feed_part(now, part->trn_id, part->rnd, part.get());
            const std::size_t bytes = bytes_of(*next);
            pairingfile::keep_written<FeedPart>(db_name, key, {std::move(next), bytes}, span);
        } catch (const std::exception&) {
            // Made by the next reader.
        }
    }
}

const bool feeds_remade = [] {
    remake_after_writes(remake_feeds);
    return true;
}();

// Whether the tournament of `db_name` has round `rnd` (0: its last one), checked before a
// feed is made and kept for it: the round comes from the URL. When the tournament cannot be
// had now, the feed's own read decides.
bool round_of_file(const std::string& db_name, int rnd) {
    if (rnd < 0) return false;
    try {
        const auto model = loaded_tournoi(db_name);
        return rnd <= model.value->info.value("NbrRondes", Value(0)).get<int>();
    } catch (const std::exception&) {
        return true;
    }
}

// The read of the pieces of the feed of round `rnd` of `db_name` (their key `key`), as the
// file's reading worker runs it.
std::function<std::shared_ptr<const FeedPart>()> feed_read(std::string db_name, std::string trn_id, int rnd,
                                                             std::string key) {
    return [db_name = std::move(db_name), trn_id = std::move(trn_id), rnd, key = std::move(key)] {
        if (!round_of_file(db_name, rnd)) return std::make_shared<const FeedPart>();
        return pairingfile::kept_read<FeedPart>(db_name, key, [&] { return read_feed_part(db_name, trn_id, rnd); })
            .value;
    };
}

// The pieces of the feed of round `rnd` of `db_name` kept for the file as it is now (checked
// once here), or null. Pieces read just after a change of the file are read again beside the
// requests (on the file's reading worker), which they serve meanwhile.
std::shared_ptr<const FeedPart> kept_feed_part(const boost::asio::any_io_executor& ex, const std::string& db_name,
                                               const std::string& trn_id, int rnd) {
    const auto seen = pairingfile::version_of(db_name);
    if (!seen) return nullptr;
    std::string key = feed_key(trn_id, rnd);
    bool due = false;
    auto hit = pairingfile::kept_or_due<FeedPart>(db_name, key, *seen, due);
    if (hit && due) {
        std::string shared_key = db_name + '\n' + key;
        boost::asio::co_spawn(ex,
                              filework::shared_read<std::shared_ptr<const FeedPart>>(
                                  reader_key(db_name), std::move(shared_key),
                                  feed_read(db_name, trn_id, rnd, std::move(key))),
                              [](std::exception_ptr, std::shared_ptr<const FeedPart>) {});
    }
    return hit;
}

// The pieces of the feed of round `rnd` of `db_name` from one read on the file's reading
// worker begun after this request came, shared by the requests for that round that came
// meanwhile; the loop serves the others. While another program locks the file, the last
// pieces read after our last commit, if any. Failures of the read (busy without such pieces)
// reach the caller.
awaitable<std::shared_ptr<const FeedPart>> read_feed_part_shared(std::string db_name, std::string trn_id, int rnd) {
    std::string key = feed_key(trn_id, rnd);
    std::string shared_key = db_name + '\n' + key;
    // Made apart from the co_await: temporaries inside one are not safe with this compiler.
    auto job = feed_read(db_name, trn_id, rnd, std::move(key));
    co_return co_await filework::shared_read<std::shared_ptr<const FeedPart>>(reader_key(db_name),
                                                                             std::move(shared_key), std::move(job));
}

// The event's extra list as JSON text, written once per loaded list.
std::shared_ptr<const std::string> extra_text() {
    struct Written {
        std::mutex mutex;
        std::shared_ptr<const Value> list;
        std::shared_ptr<const std::string> text;
    };
    static auto& written = *new Written;  // never destroyed: see the module's kept values
    auto list = event_list_extra_shared();
    std::lock_guard lock(written.mutex);
    if (list != written.list) {
        written.text = std::make_shared<const std::string>(json_dumps(*list));
        written.list = std::move(list);
    }
    return written.text;
}

// The feed's entity tag: what it shows but the stamp (the parameters, the extra list and
// the part), so that a browser polling an unchanged feed is answered 304. Weak: two feeds
// with the same tag may differ in their stamp.
std::string feed_tag(const ParamsText& params, const std::string& extra_text, const FeedPart* part) {
    std::uint64_t h = params.fixed;
    if (part && part->built) {
        h = text_hash(extra_text, h);
        h = text_hash(part->shown, h);
    } else {
        h = text_hash("null", h);
    }
    return "W/" + http::entity_tag(h);
}

// The feed as the facade's JSON reply, its text made from the kept pieces: the same bytes
// as the whole document written at once. The part's end (text and compressed) is shared by
// the replies, which hold their own beginning only.
Reply feed_reply(const ParamsText& params, const std::string& extra, const FeedPart* part) {
    static constexpr std::string_view kBegin = "{\"params\": ", kExtra = ", \"extra\": ",
                                      kNothing = "null, \"info\": null, \"data\": null}";
    const bool built = part && part->built;
    Reply reply = response_json(Value());
    std::string& body = reply.body;
    body.clear();
    body.reserve(kBegin.size() + params.text.size() + kExtra.size() + (built ? extra.size() : kNothing.size()));
    body += kBegin;
    body += params.text;
    body += kExtra;
    if (built) {
        body += extra;
        reply.rest = part->end;
    } else {
        body += kNothing;
    }
    reply.headers.emplace_back("ETag", feed_tag(params, built ? extra : std::string(), part));
    return reply;
}

}  // namespace

awaitable<Reply> hreq_tbl(Request& /*request*/, std::string rest) {
    const auto [first, second] = first_two(rest);
    const auto extra = extra_text();
    const ParamsText params = json_params_text();
    auto [rnd, ident] = get_param(std::nullopt, first, second);
    auto info = info_tournoi_byid(as_view(ident));
    std::shared_ptr<const FeedPart> part;
    try {
        if (!info) throw std::runtime_error("tournoi inconnu");
        part = kept_feed_part(co_await boost::asio::this_coro::executor, info->db_name, info->trn_id, rnd);
        if (!part) part = co_await read_feed_part_shared(info->db_name, info->trn_id, rnd);
    } catch (const std::exception&) {
        part.reset();
    }
    co_return feed_reply(params, *extra, part.get());
}

awaitable<Reply> hreq_page(Request& request, std::string rest) {
    ZBuffer& buf = page_buffer(request);
    buf.outx(PAGE_GREETING);
    const auto segments = split(rest, '/');
    // A round that is not a number names no page: not found, as any other address.
    std::pair<int, std::optional<std::string>> param;
    try {
        param = ya_helper_get_param(segments);
    } catch (const std::invalid_argument&) {
        throw http::NotFound("Not Found");
    }
    auto& [rnd, ident] = param;
    auto info = info_tournoi_byid(as_view(ident));
    const std::string trn_id = info ? info->trn_id : std::string("1");
    buf.out1("json_uri", html_escape(std::string(FEED_PREFIX) + trn_id + "/" + std::to_string(rnd)));
    buf.out1("page_uri", PAGE_URI);
    show_login_state(request);
    auto app = get_app();
    load_zone_file(*app, request, PAGE_ZONES);
    Value extra = Value::object();
    extra["deb-corps"] = "HI!World";  // the fixed text of the template's "deb-corps" field
    co_return co_await render_htmlfile(*app, request, PAGE_TEMPLATE, std::move(extra));
}

// The fixed test feed: no page of the portal links to it. It answers what is kept for the file
// as it is, else what one read on the file's reading worker makes, never reading on the loop.
awaitable<Reply> hreq_tbl0(Request& /*request*/, std::string /*rest*/) {
    auto info = info_tournoi_byid(std::string_view(TEST_TRN_ID));
    if (!info) throw std::runtime_error(std::string("pas de tournoi ") + TEST_TRN_ID);
    const std::string db_name = info->db_name;
    static const std::string kKey = "tbl0";
    std::function<std::shared_ptr<const Value>()> read = [db_name] {
        return pairingfile::kept_read<Value>(db_name, kKey, [&] {
                   const auto model = loaded_tournoi(db_name);
                   CTournoi trn = *model.value;
                   auto json = std::make_shared<const Value>(generate_json_rond(trn, TEST_ROUND));
                   const std::size_t bytes = json_dumps(*json).size();
                   return pairingfile::Reading<Value>{std::move(json), bytes, model.current};
               })
            .value;
    };
    std::string worker = reader_key(db_name);
    std::string shared_key = db_name + '\n' + kKey;
    std::shared_ptr<const Value> doc;
    if (const auto seen = pairingfile::version_of(db_name)) {
        bool due = false;
        doc = pairingfile::kept_or_due<Value>(db_name, kKey, *seen, due);
        // Read just after a change of the file: read again beside the requests it serves.
        if (doc && due) {
            const auto ex = co_await boost::asio::this_coro::executor;
            boost::asio::co_spawn(ex, filework::shared_read<std::shared_ptr<const Value>>(worker, shared_key, read),
                                  [](std::exception_ptr, std::shared_ptr<const Value>) {});
        }
    }
    if (!doc)
        doc = co_await filework::shared_read<std::shared_ptr<const Value>>(std::move(worker), std::move(shared_key),
                                                                           std::move(read));
    co_return response_json(*doc);
}

awaitable<Reply> hreq_module(Request& request, std::string /*rest*/) {
    ZBuffer& buf = page_buffer(request);
    buf.outx(MODULE_GREETING);
    co_return response_html(buf.get_zone(""));
}

namespace {

const HandlerTable& table() {
    // Result entry writes into the pairing files: the login check and the check that the
    // request comes from the portal's pages guard it whichever route (/mod or /def) reaches it.
    static const HandlerTable t = {
        {"hreq_module", {hreq_module}},
        {"hreq_page", {hreq_page}},
        {"hreq_tbl", {hreq_tbl}},
        {"hreq_tbl0", {hreq_tbl0}},
        {"hreq_update", {need_write_auth<std::string>(ModHandler(hreq_update))}},
        {"hreq_force", {need_write_auth<std::string>(ModHandler(hreq_force))}},
    };
    return t;
}

}  // namespace

}  // namespace mv::roundpages

extern "C" const mv::HandlerTable* mirvane_handler_table() { return &mv::roundpages::table(); }

// Sets the hook called before each feed made for a reader (null: none).
extern "C" void mirvane_ronde_build_hook(void (*hook)(const char* key)) { mv::roundpages::build_hook = hook; }
