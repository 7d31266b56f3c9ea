// What an answer of a write promises when its audit line cannot be written (a run log that
// cannot be opened, a full disk) or its commit fails after the line: a result or a check-in
// answered as written has both its change and its line on the disk; otherwise nothing of it
// is in the file, the browser gets the reason and the console the path and why, in both
// journal modes. And a device repeating writes that fail or are refused adds a few lines
// only to the console and the run log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/refusallines.h"
#include "portalwrites_fixture.h"
#include "support/filelimit.h"
#include "support/foreignlock.h"

namespace mvtest::writes {
namespace {

const std::string kUnlogged = "journal d'audit non écrit, rien n'est écrit";

Pairs entry(const std::string& ref1, const std::string& ref2, const std::string& rnd, const std::string& result,
            const std::string& trn = "OpenA") {
    return {{"Ref1", ref1}, {"Ref2", ref2}, {"TrnID", trn}, {"rnd", rnd}, {"result", result}};
}

Pairs checkin(const std::string& nom, const std::string& ref, const std::string& trn) {
    return {{"Nom", nom}, {"Prenom", "X"}, {"get_ref", ref}, {"TrnID", trn}, {"Pointe", "true"}};
}

// A field of a reply's data; null when it has none.
Value data_field(const Value& reply, const char* name) {
    if (!reply.contains("data") || !reply["data"].is_object() || !reply["data"].contains(name)) return Value();
    return reply["data"][name];
}

class WithCumul : public WritesTest {
protected:
    fs::path cumul() const { return dir / "cumul.zedu"; }

    void SetUp() override {
        WritesTest::SetUp();
        using namespace mv::pairingfixture;
        Tournament c = tournament("Cumul", 1);
        c.add("ZORRO", "Don", 1500);
        c.add("ADAM", "Eve", 1100);
        c.write(cumul());
        mv::setcfg("pointage", "dbtype", "mdb");
        mv::setcfg("pointage", "mdb", cumul().string());
    }

    // A result, a check-in in a tournament's file and one in the check-in database.
    struct Answers {
        Value entry, checkin, all;
    };
    Answers write_three() {
        return {json_of(call("/mod/ronde.update", entry("1", "2", "3", "1-0"), known_browser())),
                json_of(call("/jupdate/", checkin("DURAND", "1", "OpenA"), known_browser())),
                json_of(call("/jupdate/", checkin("ZORRO", "1", "All"), known_browser()))};
    }
    void expect_refused_for_the_log(const Answers& got) {
        EXPECT_EQ(data_field(got.entry, "error"), kUnlogged) << got.entry.dump();
        EXPECT_EQ(data_field(got.checkin, "error"), kUnlogged) << got.checkin.dump();
        EXPECT_EQ(data_field(got.checkin, "nbr"), -1);
        EXPECT_EQ(data_field(got.all, "error"), kUnlogged) << got.all.dump();
        EXPECT_EQ(data_field(got.all, "nbr"), -1);
    }
    void expect_nothing_written() {
        EXPECT_EQ(code(open_a(), 1, 3), 0);
        EXPECT_EQ(code(open_a(), 2, 3), 0);
        EXPECT_EQ(column(open_a(), 1, "Pointe"), 0);
        EXPECT_EQ(column(cumul(), 1, "Pointe"), 0);
    }
    // Once the run log takes lines again, the same writes go through, each with its line.
    void expect_written_with_lines() {
        const std::size_t before = log_entries().size();
        const Answers got = write_three();
        EXPECT_EQ(got.entry, Value::parse(R"({"v1": "1", "data": {}})"));
        EXPECT_EQ(data_field(got.checkin, "nbr"), 1);
        EXPECT_EQ(data_field(got.all, "nbr"), 1);
        EXPECT_EQ(code(open_a(), 1, 3), 3);
        EXPECT_EQ(column(open_a(), 1, "Pointe"), 1);
        EXPECT_EQ(column(cumul(), 1, "Pointe"), 1);
        const auto entries = log_entries();
        ASSERT_EQ(entries.size(), before + 3);
        const std::string name = std::string(ZUUID_NAME) + "    ";
        EXPECT_EQ(entries[before], name + "saisie, OpenA, DURAND, 1-0 , MARTIN, 2 ");
        EXPECT_EQ(entries[before + 1], name + "Pointage, DURAND, X , True, 1 ");
        EXPECT_EQ(entries[before + 2], name + "Pointage, ZORRO, X , True, 1 ");
    }
};

// In each journal mode of the pairing files.
class WriteAudit : public WithCumul, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        WithCumul::SetUp();
        for (const fs::path& f : {open_a(), cumul()})
            mvtest::foreign_sql(f, std::string("PRAGMA journal_mode=") + GetParam() + ";");
    }
};

TEST_P(WriteAudit, ARunLogThatCannotBeOpenedLetsNoWriteThrough) {
    fs::remove(run_log());
    fs::create_directory(run_log());  // its path names a folder
    expect_refused_for_the_log(write_three());
    expect_nothing_written();
    const std::string said = console->err_text();
    EXPECT_NE(said.find(run_log().string()), std::string::npos) << said;
    EXPECT_NE(said.find("Is a directory"), std::string::npos) << said;

    fs::remove(run_log());
    expect_written_with_lines();
}

TEST_P(WriteAudit, AFullRunLogLetsNoWriteThroughAndKeepsItsEntriesWhole) {
    // The run log at the end of the room left: the lines would cross it.
    {
        std::ofstream f(run_log(), std::ios::binary);
        f << "\n01/01/2026, 10:00:00, " << std::string(1 << 20, 'x');
    }
    const std::string before = read_file(run_log());
    Answers got;
    {
        const mvtest::FileSizeLimit full(before.size() + 10);
        got = write_three();
    }
    expect_refused_for_the_log(got);
    expect_nothing_written();
    // What a write got in before the disk was full was taken off again.
    EXPECT_EQ(read_file(run_log()), before);
    const std::string said = console->err_text();
    EXPECT_NE(said.find(run_log().string()), std::string::npos) << said;
    EXPECT_NE(said.find("File too large"), std::string::npos) << said;

    expect_written_with_lines();
}

INSTANTIATE_TEST_SUITE_P(JournalModes, WriteAudit, ::testing::Values("DELETE", "WAL"));

// Another program reading a file with a rollback journal keeps a commit out: the entry's line
// already in the run log is followed by one saying that it is not written, and the entry is
// answered busy; a reader that ends within the wait lets the commit through, its line once.
TEST_F(WithCumul, ACommitKeptOutAfterItsLineIsToldNotWritten) {
    mv::setcfg("general", "busy_wait", "0.5");
    {
        const mvtest::ForeignLock reader(open_a(), mvtest::ForeignLock::Hold::shared);
        const Value got = json_of(call("/mod/ronde.update", entry("1", "2", "3", "1-0"), known_browser()));
        EXPECT_EQ(data_field(got, "error").dump().rfind("\"fichier occupé, rien n'est écrit", 0), 0u) << got.dump();
    }
    expect_nothing_written();
    const std::string line = std::string(ZUUID_NAME) + "    saisie, OpenA, DURAND, 1-0 , MARTIN, 2 ";
    auto entries = log_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], line);
    EXPECT_EQ(entries[1].rfind("!!!!!!! NON ÉCRIT (", 0), 0u) << entries[1];
    EXPECT_TRUE(entries[1].ends_with("): " + line)) << entries[1];

    mv::setcfg("general", "busy_wait", "10");
    auto reader = std::make_unique<mvtest::ForeignLock>(open_a(), mvtest::ForeignLock::Hold::shared);
    std::thread ends([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reader->release();
    });
    const Value got = json_of(call("/mod/ronde.update", entry("1", "2", "3", "1-0"), known_browser()));
    ends.join();
    EXPECT_EQ(got, Value::parse(R"({"v1": "1", "data": {}})"));
    EXPECT_EQ(code(open_a(), 1, 3), 3);
    entries = log_entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2], line);
}

// ---- a device repeating writes that fail -------------------------------------------------

std::size_t lines_in(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(WithCumul, ThousandsOfFailedCheckInsAndRefusedEntriesAddAFewLinesOnly) {
    // 4 000 of each in all, half with the login off and half with it on.
    constexpr int kEach = 2000;
    for (const bool login : {false, true}) {
        SCOPED_TRACE(login ? "use_auth 1" : "use_auth 0");
        load_event(login ? "  use_auth: 1\n" : "");
        mv::forget_refusal_lines();
        const auto cookies = login ? logged_in("arbitre") : std::map<std::string, std::string>{};
        const Pairs failed_checkins[] = {
            checkin("DURAND", "1", "NoSuch"),
            {{"Nom", "DURAND"}, {"get_ref", "1"}, {"Pointe", "true"}},
            checkin("DURAND", "1 or 1=1", "OpenA"),
            checkin("NOBODY", "1", "OpenA"),  // matches no player
        };
        const std::pair<const char*, Pairs> refused_entries[] = {
            {"/mod/ronde.update", entry("1", "3", "3", "1-0")},  // not paired
            {"/mod/ronde.update", entry("1", "2", "3", "2-0")},  // not a result
            {"/mod/ronde.update", entry("1", "2", "3", "1-0", "NoSuch")},
            {"/mod/ronde.update", entry("x", "2", "3", "1-0")},
            {"/mod/ronde.force", entry("1", "3", "3", "1-0")},
        };
        const std::size_t out_before = console->text().size();
        const std::size_t err_before = console->err_text().size();
        const std::size_t log_before = log_entries().size();
        int answered = 0;
        for (int sent = 0; sent < 2 * kEach;) {
            // A hundred at a time, served together as the web loop serves them.
            std::vector<Request> requests;
            for (int i = 0; i < 100; ++i, ++sent) {
                Request r = sent < kEach ? request("/jupdate/", failed_checkins[sent % 4], cookies)
                                         : request(refused_entries[sent % 5].first, refused_entries[sent % 5].second,
                                                   cookies);
                r.remote_address = "127.0.0.9";
                requests.push_back(std::move(r));
            }
            for (const Served& s : serve_together(std::move(requests))) {
                const Value got = json_of(s.reply);
                const bool nobody = data_field(got, "nbr") == 0;
                answered += s.reply.status == 200 && (!data_field(got, "error").is_null() || nobody);
            }
        }
        EXPECT_EQ(answered, 2 * kEach);
        const std::string added_out = console->text().substr(out_before);
        const std::string added_err = console->err_text().substr(err_before);
        EXPECT_LE(lines_in(added_out) + lines_in(added_err), 40u) << added_out.substr(0, 3000) << added_err.substr(0, 3000);
        EXPECT_LE(log_entries().size() - log_before, 20u);
        // Each kind told once: a refused entry, a check-in that matched nobody, the failures.
        EXPECT_NE(added_out.find("!!!!!!! UPDATE IMPOSSIBLE. "), std::string::npos) << added_out;
        EXPECT_NE(added_err.find("ERROR:checkinpages:hreq_jupdate: "), std::string::npos) << added_err;
        EXPECT_NE(added_err.find("ERROR:roundpages:hreq_update: "), std::string::npos) << added_err;
    }
    // Nothing was written meanwhile; a check-in that happens keeps its line.
    EXPECT_EQ(code(open_a(), 1, 3), 0);
    const std::size_t before = log_entries().size();
    EXPECT_EQ(data_field(json_of(call("/jupdate/", checkin("DURAND", "1", "OpenA"), logged_in("arbitre"))), "nbr"), 1);
    ASSERT_EQ(log_entries().size(), before + 1);
    EXPECT_EQ(log_entries().back(), "arbitre         Pointage, DURAND, X , True, 1 ");
}

}  // namespace
}  // namespace mvtest::writes
