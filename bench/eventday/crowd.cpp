// The crowd of the day: phones polling their round feed and opening pages, phones reading
// the event document over and over, arbiters entering results with corrections, check-in
// desks. Every client keeps its connection alive and sends a request again once on a new
// connection when it failed on a kept-alive one before any byte of its answer came.
#include <algorithm>
#include <random>

#include "bench/eventday/day.h"

namespace eventday {
namespace {

std::string why_failed(const std::exception& e) {
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
        const auto code = se->code();
        if (code == boost::asio::error::connection_refused) return "refused connection";
        if (code == boost::beast::error::timeout) return "time-out";
        return "cut";
    }
    return "other";
}

// One request of `kind` through `b`: counted, its answer time kept, and counted as resent
// when the browser sent it again on a new connection.
awaitable<Browser::Answer> ask(Browser& b, Kind& kind, bhttp::verb verb, const std::string& target,
                               const std::string& form = "") {
    ++kind.requests;
    const long resent = b.resent();
    const auto t0 = Clock::now();
    try {
        auto a = co_await b.request(verb, target, form);
        kind.times.add(Clock::now() - t0);
        kind.resent += b.resent() - resent;
        co_return a;
    } catch (...) {
        kind.resent += b.resent() - resent;
        throw;
    }
}

}  // namespace

awaitable<void> phone(asio::io_context& ioc, Shared& s, int index, Clock::time_point start, Timing timing) {
    Browser b(ioc, s.port, 10s);
    Tournament& t = *s.trns[static_cast<std::size_t>(index) % s.trns.size()];
    auto next_page = start + std::chrono::milliseconds(timing.page.count() * (index % 7 + 1) / 8);
    int page_turn = index;
    for (auto next = start; next < s.end; next += timing.poll) {
        co_await pause_until(next);
        const int rnd = std::min(t.current.load(), t.nbr_rondes);
        const bool unsettled = t.unsettled.load();
        Kind& feed = s.kinds["phones: round feed"];
        const auto t0 = Clock::now();
        try {
            const auto a =
                co_await ask(b, feed, bhttp::verb::get, "/mod/ronde.tbl/" + t.id + "/" + std::to_string(rnd));
            const auto t1 = Clock::now();
            const auto rows = a.status == 200 ? feed_rows(a.body) : std::nullopt;
            if (a.status != 200)
                feed.error("status " + std::to_string(a.status));
            else if (!rows)
                feed.error("not a feed");
            else if (!unsettled && !t.unsettled.load())
                check_feed(s, t.id, rnd, *rows, t0, t1);
        } catch (const std::exception& e) {
            feed.error(why_failed(e));
        }
        if (Clock::now() < next_page) continue;
        next_page += timing.page;
        const std::string targets[] = {"/mod/ronde.page/" + t.id + "/" + std::to_string(rnd), "/getevent",
                                       "/mod/zedu.ls_score"};
        Kind& page = s.kinds["phones: pages"];
        try {
            const auto a = co_await ask(b, page, bhttp::verb::get, targets[page_turn++ % 3]);
            if (a.status != 200) page.error("status " + std::to_string(a.status));
        } catch (const std::exception& e) {
            page.error(why_failed(e));
        }
    }
}

namespace {

// Whether `body` is the whole event document: complete JSON with every tournament. The
// document changes only at publications: a body found whole already is not parsed again.
bool whole_document(Shared& s, const std::string& body) {
    if (body.empty()) return false;
    if (body == s.documents.last_whole) return true;
    try {
        const Value doc = Value::parse(body);
        if (!doc.is_object() || !doc.contains("Trn") || doc["Trn"].size() != s.trns.size()) return false;
    } catch (const std::exception&) {
        return false;
    }
    s.documents.last_whole = body;
    return true;
}

}  // namespace

// A phone on the event's page reading "/getevent" over and over, through the publications:
// each answer is the whole document, or 404 before the first publication.
awaitable<void> document_reader(asio::io_context& ioc, Shared& s, Clock::time_point start, Timing timing) {
    Browser b(ioc, s.port, 10s);
    Kind& kind = s.kinds["phones: event document"];
    Documents& docs = s.documents;
    for (auto next = start; next < s.end; next += timing.document) {
        co_await pause_until(next);
        const bool published = s.published.load();
        try {
            const auto a = co_await ask(b, kind, bhttp::verb::get, "/getevent");
            if (a.status == 404 && !published) {
                ++docs.before_first;
            } else if (a.status != 200) {
                kind.error("status " + std::to_string(a.status));
                if (a.status == 404) docs.broken("404 after a publication", since_start());
            } else if (whole_document(s, a.body)) {
                ++docs.whole;
            } else {
                kind.error("not the whole document");
                docs.broken(a.body.empty() ? "200 with an empty body" : "200, not whole JSON", since_start(),
                            std::to_string(a.body.size()) + " bytes");
            }
        } catch (const std::exception& e) {
            kind.error(why_failed(e));
            if (b.cut_short()) docs.cut.push_back(kind.failures.back());
        }
    }
}

namespace {

awaitable<bool> login(Browser& b, Shared& s, Kind& kind) {
    try {
        const auto a = co_await ask(b, kind, bhttp::verb::post, "/login",
                                    "username=" + percent_encode(s.user) + "&password=" + percent_encode(s.password));
        if (a.status == 302 && b.has_cookie("zjeton")) co_return true;
        kind.error("login refused, status " + std::to_string(a.status));
    } catch (const std::exception& e) {
        kind.error(why_failed(e));
    }
    co_return false;
}

// What an answer to an entry or a check-in said.
enum class Said { written, busy, refused, failed, logged_out };

// A write the server refused, counted by why: busy (another program's lock) or refused.
Said refusal(const std::string& why, Kind& kind) {
    if (why.find("occup") != std::string::npos) {
        kind.error("busy (file locked)");
        return Said::busy;
    }
    kind.error("refused: " + why.substr(0, why.find(':')));
    return Said::refused;
}

Said entry_answer(const Browser::Answer& a, Kind& kind) {
    if (a.status == 302) return Said::logged_out;
    if (a.status != 200) {
        kind.error("status " + std::to_string(a.status));
        return Said::failed;
    }
    try {
        const Value reply = Value::parse(a.body);
        const Value& data = reply.at("data");
        if (!data.contains("error")) return Said::written;
        return refusal(data["error"].get<std::string>(), kind);
    } catch (const std::exception&) {
        kind.error("not a reply");
        return Said::failed;
    }
}

struct Pending {
    std::string trn;
    int rnd = 0;
    BoardRef board;
    std::string result;
    bool force = false;
};

struct ArbiterBook {
    int round = 0;
    std::deque<Pending> todo;
};
}  // namespace

// An arbiter's own boards: their share of the round in progress of each tournament, read
// from the feed when the round starts, entered in turn; 5 % of the entries correct one of
// the boards it wrote. An entry left without an answer (or busy, or logged out) is sent again
// before anything else, as a correction when it may have been written.
awaitable<void> arbiter(asio::io_context& ioc, Shared& s, int index, int arbiters, Clock::time_point start,
                        Timing timing, std::uint64_t seed) {
    Browser b(ioc, s.port, 20s);
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(index));
    std::map<std::string, ArbiterBook> books;
    std::map<std::tuple<std::string, int, BoardRef>, std::string> mine;  // written boards and their result
    std::optional<Pending> again;
    std::size_t turn = static_cast<std::size_t>(index);
    bool logged = false;
    const auto stop = s.end + 60s;  // an entry without an answer is settled after the day
    for (auto next = start; (next < s.end || again) && next < stop; next += timing.entry) {
        co_await pause_until(next);
        if (!logged) {
            logged = co_await login(b, s, s.kinds["arbiters: login"]);
            if (!logged) continue;
        }
        std::optional<Pending> p = again;
        if (!p && !mine.empty() && std::uniform_int_distribution<int>(0, 99)(rng) < 5) {
            auto it = mine.begin();
            std::advance(it, std::uniform_int_distribution<std::size_t>(0, mine.size() - 1)(rng));
            const auto& [key, result] = *it;
            std::string other = result;
            while (other == result) other = result_text(std::uniform_int_distribution<int>(0, 2)(rng));
            p = Pending{std::get<0>(key), std::get<1>(key), std::get<2>(key), other, true};
        }
        for (std::size_t k = 0; !p && k < s.trns.size(); ++k) {
            Tournament& t = *s.trns[(turn + k) % s.trns.size()];
            const int cur = t.current.load();
            if (cur > t.nbr_rondes || t.held.load()) continue;
            ArbiterBook& book = books[t.id];
            if (book.round != cur) {
                Kind& feed = s.kinds["arbiters: round feed"];
                try {
                    const auto a =
                        co_await ask(b, feed, bhttp::verb::get, "/mod/ronde.tbl/" + t.id + "/" + std::to_string(cur));
                    const auto rows = a.status == 200 ? feed_rows(a.body) : std::nullopt;
                    if (!rows) {
                        feed.error(a.status == 200 ? "not a feed" : "status " + std::to_string(a.status));
                        continue;
                    }
                    book.round = cur;
                    book.todo.clear();
                    for (const auto& row : *rows)
                        if (row.res.empty() && !row.bye &&
                            std::min(row.board.white, row.board.black) % arbiters == index)
                            book.todo.push_back({t.id, cur, row.board, result_text(static_cast<int>(rng() % 3))});
                } catch (const std::exception& e) {
                    feed.error(why_failed(e));
                    continue;
                }
            }
            if (book.todo.empty()) continue;
            p = book.todo.front();
            book.todo.pop_front();
        }
        ++turn;
        if (!p) continue;
        Tournament& t = *s.trn(p->trn);
        ++t.in_flight;  // before the test: the swap waits for the writes it could not see
        if (t.held.load()) {
            // The file is being swapped: the entry waits (a first entry goes back to its book).
            --t.in_flight;
            if (!again && !p->force) books[p->trn].todo.push_front(*p);
            continue;
        }

        const std::string target = std::string("/mod/ronde.") + (p->force ? "force" : "update") +
                                   "?Ref1=" + std::to_string(p->board.white) +
                                   "&Ref2=" + std::to_string(p->board.black) + "&TrnID=" + percent_encode(p->trn) +
                                   "&rnd=" + std::to_string(p->rnd) + "&result=" + p->result;
        std::size_t at;
        {
            std::lock_guard lock(s.m);
            at = s.writes.size();
            s.writes.push_back(
                {p->trn, p->rnd, p->board, p->result, p->force, Clock::now(), std::nullopt, false, Wall::now(), {}});
            s.writes_by_board[{p->trn, p->rnd, p->board}].push_back(at);
        }
        Kind& kind = s.kinds[p->force ? "arbiters: corrections" : "arbiters: results"];
        std::optional<Said> said;
        try {
            const auto a = co_await ask(b, kind, bhttp::verb::get, target);
            said = entry_answer(a, kind);
        } catch (const std::exception& e) {
            kind.error(why_failed(e));
        }
        --t.in_flight;
        again.reset();
        std::lock_guard lock(s.m);
        Write& w = s.writes[at];
        if (said == Said::written) {
            w.answered = Clock::now();
            w.answered_wall = Wall::now();
            mine[{p->trn, p->rnd, p->board}] = p->result;
        } else if (!said || said == Said::failed) {
            // Perhaps written: sent again as a correction of the same result.
            again = Pending{p->trn, p->rnd, p->board, p->result, true};
        } else {
            w.not_written = true;  // the answer says so
            if (said == Said::logged_out) logged = false;
            if (said == Said::refused && p->force) continue;  // the players do not meet: dropped
            again = *p;
            // Refused as a first entry: the board has a result already, so it is corrected.
            if (said == Said::refused) again->force = true;
        }
    }
}

awaitable<void> desk(asio::io_context& ioc, Shared& s, Clock::time_point start, Timing timing) {
    Browser b(ioc, s.port, 20s);
    bool logged = false;
    for (auto next = start; next < s.end; next += timing.checkin) {
        co_await pause_until(next);
        if (!logged) {
            logged = co_await login(b, s, s.kinds["desks: login"]);
            if (!logged) continue;
        }
        CheckIn c;
        {
            std::lock_guard lock(s.m);
            if (s.checkins_todo.empty()) co_return;
            c = s.checkins_todo.front();
            s.checkins_todo.pop_front();
        }
        Tournament& t = *s.trn(c.trn);
        ++t.in_flight;
        if (t.held.load()) {
            --t.in_flight;
            std::lock_guard lock(s.m);
            s.checkins_todo.push_back(c);
            continue;
        }
        Kind& kind = s.kinds["desks: check-ins"];
        std::optional<Said> said;
        try {
            const auto a = co_await ask(
                b, kind, bhttp::verb::get,
                "/jupdate/?Nom=" + percent_encode(c.nom) + "&Prenom=" + percent_encode(c.prenom) +
                    "&get_ref=" + std::to_string(c.ref) + "&TrnID=" + percent_encode(c.trn) + "&Pointe=true");
            if (a.status == 302) {
                said = Said::logged_out;
            } else if (a.status != 200) {
                kind.error("status " + std::to_string(a.status));
            } else {
                const Value reply = Value::parse(a.body);
                const Value& data = reply.at("data");
                const long long n = data.at("nbr").get<long long>();
                if (n == 1)
                    said = Said::written;
                else if (data.contains("error"))
                    refusal(data["error"].get<std::string>(), kind);
                else
                    kind.error("answered nbr " + std::to_string(n));
            }
        } catch (const std::exception& e) {
            kind.error(why_failed(e));
        }
        --t.in_flight;
        std::lock_guard lock(s.m);
        if (said == Said::written) {
            s.checkins_done.push_back(c);
        } else {
            if (said == Said::logged_out) logged = false;
            s.checkins_todo.push_back(c);  // tried again later
        }
    }
}

}  // namespace eventday
