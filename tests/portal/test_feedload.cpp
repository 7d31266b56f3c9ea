// The round feed under the load of a venue: bursts of phones right after an entry, another
// program's locks and commits, a file's log deleted or its content overwritten in place,
// and a stop of the pairing files' owner in the middle of reads and writes. Every answer
// either shows what was acknowledged as written, or says the round is unavailable (null).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "foundation/filekit.h"
#include "foundation/jsonwriter.h"
#include "portal/filework.h"
#include "portalwrites_fixture.h"
#include "support/foreignlock.h"
#include "support/shape.h"
#include "tournament/tournament.h"

namespace mvtest::writes {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* FEED = "/mod/ronde.tbl/OpenA/3";

Pairs force(const std::string& result) {
    return {{"Ref1", "1"}, {"Ref2", "2"}, {"TrnID", "OpenA"}, {"rnd", "3"}, {"result", result}};
}

// The result the feed shows for board 1-2 of round 3; "null" for the unavailable answer.
std::string shown_result(const Reply& reply) {
    const Value feed = Value::parse(reply.body);
    if (feed["data"].is_null()) return "null";
    for (const auto& row : feed["data"])
        if (row["Ref1"] == 1) return row["RES"].get<std::string>();
    return "<no board>";
}

class FeedLoad : public WritesTest {
protected:
    // Writes `result` on board 1-2 of round 3 through the portal; the reply must say written.
    void enter(const std::string& result) {
        const Reply reply = call("/mod/ronde.force", force(result), known_browser());
        ASSERT_EQ(json_of(reply), Value::parse(R"({"v1": "1", "data": {}})")) << result;
    }
    // `n` feed requests of round 3 served together by one loop.
    std::vector<std::string> burst(std::size_t n) {
        std::vector<Request> requests(n, request(FEED));
        std::vector<std::string> shown;
        for (const auto& s : serve_together(std::move(requests))) shown.push_back(shown_result(s.reply));
        return shown;
    }
    fs::path wal() const { return open_a().string() + "-wal"; }
};

// ---- answers after an entry ------------------------------------------------------------

TEST_F(FeedLoad, EveryFeedOfABurstRightAfterAnEntryShowsIt) {
    const char* results[] = {"X-X", "1-0", "0-1"};
    for (const std::size_t phones : {50, 150, 300}) {
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(std::to_string(phones) + " phones, entry " + std::to_string(i));
            const std::string before = shown_result(call(FEED));  // kept before the entry
            const std::string wanted = results[i % 3];
            ASSERT_NE(before, wanted);
            enter(wanted);
            std::size_t old = 0, other = 0;
            for (const auto& got : burst(phones)) {
                old += got == before;
                other += got != wanted && got != before;
            }
            EXPECT_EQ(old, 0u);
            EXPECT_EQ(other, 0u);
        }
    }
}

// An entry brings the loaded tournament up to date from the codes it wrote, kept at once:
// every round's feed after it is byte for byte (the stamp aside) the feed of the file read
// again, first entries and corrections, on a board of its own and on one sharing a round,
// and one completing the lowest round still without all its results. When another program
// commits while the entry waits for its lock, what the feed shows after the entry holds
// both changes. In each journal mode of the file.
class FeedFromWrite : public FeedLoad, public ::testing::WithParamInterface<const char*> {};

TEST_P(FeedFromWrite, AFeedMadeFromTheWriteIsTheFeedOfTheFileReadAgain) {
    mvtest::foreign_sql(open_a(), std::string("PRAGMA journal_mode=") + GetParam() + ";");
    // The entries that wait for another program get through, however slow the machine.
    mv::setcfg("general", "busy_wait", "60");
    // Reads are kept (a test before may have set the process's store to nothing).
    mv::setcfg("general", "read_cache_mb", "64");
    const auto feeds = [&] {
        std::vector<std::string> out;
        for (int r = 1; r <= 12; ++r)
            out.push_back(mvtest::without_stamp(call("/mod/ronde.tbl/OpenA/" + std::to_string(r)).body));
        return out;
    };
    struct Case {
        const char* path;
        Pairs values;
        // Committed by another program while the entry waits for the file's lock.
        const char* meanwhile = nullptr;
        // The lowest round with a board still without its result, after the entry.
        int unfinished = 1;
    };
    const auto board = [](int ref1, int ref2, int rnd, const char* result) {
        return Pairs{{"Ref1", std::to_string(ref1)}, {"Ref2", std::to_string(ref2)}, {"TrnID", "OpenA"},
                     {"rnd", std::to_string(rnd)}, {"result", result}};
    };
    const Case cases[] = {
        {"/mod/ronde.update", board(1, 2, 3, "1-0")},  {"/mod/ronde.update", board(5, 6, 3, "X-X")},
        {"/mod/ronde.force", board(1, 2, 3, "0-1")},   {"/mod/ronde.force", board(3, 4, 3, "X-X")},
        {"/mod/ronde.update", board(1, 4, 12, "0-1")}, {"/mod/ronde.force", board(1, 3, 1, "X-X")},
        {"/mod/ronde.update", board(7, 8, 3, "1-0")},  // the round's last board
        // Board 5-6 of the same round becomes 1-0.
        {"/mod/ronde.force", board(1, 2, 3, "X-X"),
         "update joueur set Rd03Res = case Ref when 5 then 3 else 1 end where Ref in (5, 6)"},
        // Round 1 gets its boards 5-6 (drawn) and 7-8 (no result yet).
        {"/mod/ronde.force", board(2, 4, 1, "0-1"),
         "update joueur set Rd01Adv = case Ref when 5 then 6 when 6 then 5 when 7 then 8 else 7 end,"
         " Rd01Cl = case when Ref in (5, 7) then 'B' else 'N' end,"
         " Rd01Res = case when Ref in (5, 6) then 2 else 0 end where Ref in (5, 6, 7, 8)"},
        {"/mod/ronde.update", board(7, 8, 1, "1-0"), nullptr, 2},  // round 1 complete
    };
    const std::string file = open_a().string();
    // Once the margin after the file's last change is over, what is read is kept for as long
    // as the file stays as it is: the entry that follows finds it, however slow the machine.
    const auto settle = [&] {
        const auto version = mv::pairingfile::version_of(file);
        ASSERT_TRUE(version.has_value());
        const auto since = std::chrono::system_clock::now().time_since_epoch() -
                           std::chrono::nanoseconds(version->changed_ns());
        if (since < mv::racy_margin) std::this_thread::sleep_for(mv::racy_margin - since + milliseconds(50));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.values[0].second + "-" + c.values[1].second + " round " +
                     c.values[3].second + " " + c.values[4].second + (c.meanwhile ? " meanwhile " : "") +
                     (c.meanwhile ? c.meanwhile : ""));
        settle();
        feeds();  // the loaded tournament kept before the entry
        Reply reply;
        if (c.meanwhile) {
            std::future<Reply> entry;  // waited for after the lock has ended, whatever happens
            mvtest::ForeignLock other(open_a());
            entry = std::async(std::launch::async, [&] { return call(c.path, c.values, known_browser()); });
            // Time for the entry to take its turn on the file's worker and wait for the lock (a
            // slower start only means the commit comes first: the answers stay the same).
            std::this_thread::sleep_for(milliseconds(500));
            other.commit(c.meanwhile);
            reply = entry.get();
        } else {
            reply = call(c.path, c.values, known_browser());
        }
        ASSERT_EQ(json_of(reply), Value::parse(R"({"v1": "1", "data": {}})"));
        const auto kept = mv::loaded_as_it_is(file).tournoi;
        // After another program's commit the entry may keep nothing: the next reader reads the file.
        if (!c.meanwhile) {
            ASSERT_NE(kept, nullptr) << "not kept from the write";
        }
        mv::CTournoi fresh(file);
        fresh.load_tournoi();
        EXPECT_EQ(fresh.dernier_ronde_non_complete, c.unfinished);
        if (kept) {
            // The kept tournament holds no rows: its players are what a load makes of them.
            ASSERT_EQ(kept->players.size(), fresh.players.size());
            for (const auto& [ref, player] : fresh.players)
                EXPECT_EQ(mv::json_dumps(kept->players.at(ref).fields()), mv::json_dumps(player.fields())) << ref;
            EXPECT_EQ(kept->dernier_ronde_non_complete, fresh.dernier_ronde_non_complete);
            EXPECT_EQ(kept->dernier_ronde_complete, fresh.dernier_ronde_complete);
            EXPECT_EQ(kept->dernier_ronde_avec_appariement, fresh.dernier_ronde_avec_appariement);
            EXPECT_EQ(kept->no_exempt, fresh.no_exempt);
        }
        const auto from_write = feeds();
        mv::pairingfile::forget(file);
        EXPECT_EQ(from_write, feeds());
    }
}

INSTANTIATE_TEST_SUITE_P(JournalModes, FeedFromWrite, ::testing::Values("DELETE", "WAL"));

TEST_F(FeedLoad, ALockTakenRightAfterAnEntryHidesNothingOlderThanIt) {
    EXPECT_EQ(shown_result(call(FEED)), "");
    enter("X-X");
    {
        mvtest::ForeignLock lock(open_a());
        for (const auto& got : burst(40)) EXPECT_TRUE(got == "X-X" || got == "null") << got;
    }
    EXPECT_EQ(shown_result(call(FEED)), "X-X");

    // Read after the entry, the last feed serves through the next lock.
    mvtest::ForeignLock lock(open_a());
    for (const auto& got : burst(40)) EXPECT_EQ(got, "X-X");
}

// 250 phones each polling the locked tournament's feed about every two seconds through a
// 10 s lock that began right after an entry: each is answered within the lock's 10 s, and no
// answer waits for the lock.
TEST_F(FeedLoad, DuringALongLockEveryPhoneIsAnsweredAtOnce) {
    constexpr int kPhones = 250;
    constexpr auto kLock = std::chrono::seconds(10);
    // A busy wait past the lock's end: an answer that waited for the lock would take the
    // rest of the lock.
    mv::setcfg("general", "busy_wait", "60");
    call(FEED);
    enter("1-0");
    auto lock = std::make_unique<mvtest::ForeignLock>(open_a());
    const auto end = Clock::now() + kLock;

    boost::asio::io_context loop;
    std::vector<std::int64_t> slowest(kPhones, 0);
    std::vector<Clock::time_point> first_answer(kPhones, Clock::time_point::max());
    std::atomic<int> wrong{0};
    for (int p = 0; p < kPhones; ++p) {
        boost::asio::co_spawn(
            loop,
            [&, p]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
                pause.expires_after(milliseconds(p * 8));  // phones do not start together
                co_await pause.async_wait(boost::asio::use_awaitable);
                do {
                    Request r = request(FEED);
                    const auto t0 = Clock::now();
                    const Reply reply = mvtest::through_wire(co_await web->app->handle(r), r);
                    const std::int64_t took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
                    slowest[p] = std::max(slowest[p], took);
                    first_answer[p] = std::min(first_answer[p], Clock::now());
                    const std::string got = shown_result(reply);
                    if (got != "1-0" && got != "null") ++wrong;
                    pause.expires_after(milliseconds(1800 + p % 400));
                    co_await pause.async_wait(boost::asio::use_awaitable);
                } while (Clock::now() < end);
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
    }
    loop.run();
    lock.reset();
    EXPECT_EQ(wrong.load(), 0);
    // Each phone asks first in the lock's first 2 s: waiting for the lock, that answer would
    // take 8 s or more. The bound is below that, with room for a loaded machine.
    for (int p = 0; p < kPhones; ++p) {
        EXPECT_LT(slowest[p], 6000) << "phone " << p;
        EXPECT_LT(first_answer[p], end) << "phone " << p << " had no answer while the lock was held";
    }
    EXPECT_EQ(shown_result(call(FEED)), "1-0");
}

// ---- another program's changes -----------------------------------------------------------

// An outside writer in write-ahead-log mode: a commit is written to the log before it is
// visible, so a version seen by stat alone would keep the snapshot from before it.
TEST_F(FeedLoad, EachCommitOfAWalWriterShowsOnTheFirstFeedAfterIt) {
    mvtest::foreign_sql(open_a(), "PRAGMA journal_mode=WAL;");
    EXPECT_EQ(shown_result(call(FEED)), "");
    std::atomic<bool> done{false};
    // Phones polling all along, so that reads meet the commits.
    std::vector<std::thread> phones;
    for (int t = 0; t < 2; ++t)
        phones.emplace_back([&] {
            while (!done) call(FEED);
        });
    std::mt19937 pick(22);
    std::uniform_int_distribution<int> gap(250, 2600);
    // The codes of players 1 and 2, and the result the feed shows for them.
    const char* codes[][3] = {{"2", "2", "X-X"}, {"3", "1", "1-0"}, {"1", "3", "0-1"}};
    int hidden = 0;
    for (int i = 0; i < 100; ++i) {
        const auto& c = codes[i % 3];
        mvtest::foreign_sql(open_a(), std::string("update joueur set Rd03Res = case Ref when 1 then ") + c[0] +
                                          " else " + c[1] + " end where Ref in (1, 2);");
        const std::string got = shown_result(call(FEED));
        if (got != c[2]) {
            ++hidden;
            ADD_FAILURE() << "commit " << i << ": feed shows " << got << " for " << c[2];
        }
        std::this_thread::sleep_for(milliseconds(gap(pick)));
    }
    done = true;
    for (auto& t : phones) t.join();
    EXPECT_EQ(hidden, 0);
}

TEST_F(FeedLoad, ACorrectionAfterTheLogWasDeletedIsWhereTheReplySaysItIs) {
    mvtest::foreign_sql(open_a(), "PRAGMA journal_mode=WAL;");
    EXPECT_EQ(shown_result(call(FEED)), "");  // the connection is open, with its log
    ASSERT_TRUE(fs::exists(wal()));
    mvtest::foreign_sql(open_a(), "update joueur set Rd03Res = 2 where Ref in (5, 6);");
    fs::remove(wal());

    const Reply reply = call("/mod/ronde.force", force("1-0"), known_browser());
    const bool written = !json_of(reply)["data"].contains("error");
    mv::close_zached_db();  // as at a restart
    EXPECT_TRUE(written) << reply.body;
    EXPECT_EQ(code(open_a(), 1, 3), written ? 3 : 0);
    EXPECT_EQ(code(open_a(), 2, 3), written ? 1 : 0);
    EXPECT_EQ(shown_result(call(FEED)), written ? "1-0" : "");
}

TEST_F(FeedLoad, AnOverwriteInPlaceThatKeepsSizeAndTimesIsSeen) {
    // The same file with another result, made apart, then copied over the original's bytes.
    const fs::path changed = dir / "changed.zedu";
    fs::copy_file(open_a(), changed);
    mvtest::foreign_sql(changed, "update joueur set Rd03Res = 2 where Ref in (1, 2);");
    ASSERT_EQ(fs::file_size(changed), fs::file_size(open_a()));

    EXPECT_EQ(shown_result(call(FEED)), "");
    struct stat before {};
    ASSERT_EQ(::stat(open_a().c_str(), &before), 0);
    {
        std::ofstream over(open_a(), std::ios::binary | std::ios::in | std::ios::out);
        over << read_file(changed);
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, open_a().c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(open_a().c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);

    EXPECT_EQ(shown_result(call(FEED)), "X-X");
}

// ---- the owner stopped beside its users --------------------------------------------------

// The stop route closes every connection while phones read and arbiters write; with
// nothing kept every feed reads the file.
TEST_F(FeedLoad, StoppingBesideFeedsAndEntriesKeepsServing) {
    mv::setcfg("general", "read_cache_mb", "0");
    std::atomic<bool> done{false};
    std::atomic<int> errors{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t)
        users.emplace_back([&, t] {
            for (int i = 0; !done; ++i) {
                const Reply reply = call("/mod/ronde.tbl/OpenA/" + std::to_string((t + i) % 4));
                if (reply.status != 200) ++errors;
            }
        });
    users.emplace_back([&] {
        const char* results[] = {"X-X", "1-0"};
        for (int i = 0; !done; ++i) call("/mod/ronde.force", force(results[i % 2]), known_browser());
    });
    // Check-ins on the other file hold its lock while the stop goes through the files.
    users.emplace_back([&] {
        for (int i = 0; !done; ++i)
            call("/jupdate/",
                 {{"Nom", "ALBERT"}, {"get_ref", "1"}, {"TrnID", "OpenB"}, {"Pointe", i % 2 ? "true" : "false"}});
    });
    const auto end = Clock::now() + std::chrono::seconds(3);
    int stops = 0;
    while (Clock::now() < end) {
        try {
            mv::close_zached_db();
            ++stops;
        } catch (const mv::pairingfile::FileError&) {
            // A use that outlasts the busy wait: tried again at the next stop.
        }
    }
    done = true;
    for (auto& t : users) t.join();
    EXPECT_GT(stops, 0);
    EXPECT_EQ(errors.load(), 0);
    // Still serving: the next use opens the file again.
    enter("0-1");
    EXPECT_EQ(shown_result(call(FEED)), "0-1");
}

// A shared read made before it begins, as a spawned or stored coroutine is, holds its own
// worker and key: the caller's are gone by then.
TEST_F(FeedLoad, ASharedReadBegunLaterHoldsItsOwnNames) {
    boost::asio::io_context loop;
    std::optional<boost::asio::awaitable<int>> read;
    {
        const std::string worker = open_a().string() + "-reader-" + std::string(64, 'w');
        const std::string key = "key-" + std::string(64, 'k');
        read.emplace(mv::filework::shared_read<int>(worker, key, [] { return 7; }));
    }
    std::optional<int> got;
    boost::asio::co_spawn(loop, std::move(*read), [&](std::exception_ptr e, int v) {
        if (!e) got = v;
    });
    loop.run();
    EXPECT_EQ(got, 7);
}

}  // namespace
}  // namespace mvtest::writes
