// The loaded tournament a write of the server's own brings up to date, against the file read
// again: after each of a long random sequence of entries, corrections and check-ins on the
// demo's tournaments, the kept tournament is the one the write kept (never read again), its
// feeds and standings are byte for byte those of the file read again, and so is every round
// feed the phones are served, plain and compressed. In each journal mode of the files.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "foundation/bootpath.h"
#include "foundation/gzipkit.h"
#include "foundation/jsonwriter.h"
#include "portalwrites_fixture.h"
#include "support/foreignlock.h"
#include "tools/demoevent/demoevent.h"
#include "tournament/tournament.h"
#include "web/pagekit.h"

namespace mvtest::writes {
namespace {

namespace pf = mv::pairingfile;
using mv::CTournoi;

constexpr std::uint64_t kSeed = 20240517;
constexpr int kSteps = 300;

struct Trn {
    const char* id;
    const char* file;
};
// The demo's open, accelerated open and round robin, and the other accelerated systems.
constexpr Trn kTournaments[] = {
    {"OPEN", "open.zedu"}, {"Accession", "accession.zedu"}, {"FERME", "ferme.zedu"},
    {"SAD", "sad.zedu"},   {"SOFT", "soft.zedu"},
};

// Everything the standings pages read of a tournament: the order after each round, every
// player's records, and the round counters.
std::string standings_text(const CTournoi& t) {
    std::string out;
    const int rounds = t.info.at("NbrRondes").get<int>();
    for (int r = 0; r <= rounds; ++r) {
        out += "after " + std::to_string(r) + ":";
        for (int ref : mv::get_players_sorted(t.players, r)) out += " " + std::to_string(ref);
        out += "\n";
    }
    for (const auto& [ref, player] : t.players) out += mv::json_dumps(player.fields()) + "\n";
    out += "counters " + std::to_string(t.no_exempt) + " " + std::to_string(t.dernier_ronde_non_complete) + " " +
           std::to_string(t.dernier_ronde_complete) + " " + std::to_string(t.dernier_ronde_avec_appariement) + " " +
           std::to_string(t.get_last_ronde());
    return out;
}

// The feed's text from "info" on, as the round JSON of the file read again makes it; the
// null feed's when the round cannot be made.
std::string feed_end(const CTournoi& fresh, const std::string& id, int rnd) {
    try {
        CTournoi copy = fresh;
        mv::Value doc = mv::generate_json_rond_p12(copy, mv::Value(id), rnd, mv::Value::array(), true);
        doc["info"]["TrnID"] = id;
        return ", \"info\": " + mv::json_dumps(doc["info"]) + ", \"data\": " + mv::json_dumps(doc["data"]) + "}";
    } catch (const std::exception&) {
        return ", \"info\": null, \"data\": null}";
    }
}

// The same written by the feed's own writer, from any loaded tournament.
std::string feed_text_end(const CTournoi& t, const std::string& id, int rnd) {
    try {
        const auto text = mv::round_feed_text(t, id, rnd);
        return ", \"info\": " + text.info + ", \"data\": " + text.data + "}";
    } catch (const std::exception&) {
        return ", \"info\": null, \"data\": null}";
    }
}

// Counts the feeds the round pages make for a reader, as opposed to those a write of ours
// makes again before it is answered.
class ReaderBuilds {
public:
    ReaderBuilds() : module_(mv::load_library(mv::handler_modules().at("ronde"))) {
        set_hook_ = reinterpret_cast<SetHook>(module_.symbol("mirvane_ronde_build_hook"));
        count().store(0);
        if (set_hook_) set_hook_(&ReaderBuilds::hook);
    }
    ~ReaderBuilds() {
        if (set_hook_) set_hook_(nullptr);
    }
    ReaderBuilds(const ReaderBuilds&) = delete;
    ReaderBuilds& operator=(const ReaderBuilds&) = delete;

    bool hooked() const { return set_hook_ != nullptr; }
    int made() const { return count().load(); }

private:
    using SetHook = void (*)(void (*)(const char*));
    static std::atomic<int>& count() {
        static std::atomic<int> n{0};
        return n;
    }
    static void hook(const char*) { ++count(); }

    mv::LoadedLibrary module_;
    SetHook set_hook_ = nullptr;
};

class WrittenModel : public WritesTest, public ::testing::WithParamInterface<const char*> {
protected:
    void write_files() override {
        namespace demo = mv::demoevent;
        std::mt19937_64 rng(kSeed);
        demo::make_swiss({"Open International de démonstration", 41, 9, 6, 0.5}, rng).write(dir / "open.zedu");
        demo::make_swiss({"Open B accéléré", 25, 7, 4, 0.5, "Haley", 1700, 0}, rng).write(dir / "accession.zedu");
        demo::make_round_robin({"Fermé des maîtres", 9, 5, 0.5}, rng).write(dir / "ferme.zedu");
        demo::make_swiss({"Open SAD", 31, 9, 5, 0.5, "SAD", 2000, 1700}, rng).write(dir / "sad.zedu");
        demo::make_swiss({"Open HaleySoft", 21, 7, 4, 0.5, "HaleySoft", 1800, 0}, rng).write(dir / "soft.zedu");
        for (const auto& t : kTournaments)
            mvtest::foreign_sql(dir / t.file, std::string("PRAGMA journal_mode=") + GetParam() + ";");
        std::string yaml = "event:\n  name: Demo\ntournois:\n";
        int n = 0;
        for (const auto& t : kTournaments)
            yaml += "  - \"" + std::string(t.id) + ";" + t.file + ";" + std::to_string(++n) + ";pw;1\"\n";
        event_yaml = dir.write("demo.yaml", yaml);
    }
    void SetUp() override {
        WritesTest::SetUp();
        mv::load_event_info(event_yaml.string(), true, true, false);
        // Reads are kept (a test before may have set the process's store to nothing), and
        // the writes wait for the file however slow the machine.
        mv::setcfg("general", "read_cache_mb", "64");
        mv::setcfg("general", "busy_wait", "60");
    }

    // The tournament kept for `file` as it is now (whatever the margin after its change), or null.
    static std::shared_ptr<const CTournoi> kept_now(const std::string& file) {
        const auto seen = pf::version_read(file);
        if (!seen) return nullptr;
        for (const auto& [key, value] : pf::kept_at<CTournoi>(file, *seen))
            if (key == "tournoi") return value;
        return nullptr;
    }

    // The round feed served to a phone that takes gzip, unpacked, from "info" on.
    std::string served_end(const std::string& id, int rnd) {
        const Reply reply =
            call("/mod/ronde.tbl/" + id + "/" + std::to_string(rnd), {}, {}, "GET", "", {{"accept-encoding", "gzip"}});
        EXPECT_EQ(reply.status, 200);
        std::string body = reply.body;
        const auto coding = reply.header("Content-Encoding");
        if (coding && *coding == "gzip") {
            const auto plain = mv::gzip::decompress(reply.body, 64u << 20);
            EXPECT_TRUE(plain.has_value()) << "not a gzip body";
            body = plain.value_or(reply.body);
        }
        const auto at = body.find(", \"info\": ");
        return at == std::string::npos ? body : body.substr(at);
    }

    fs::path event_yaml;
};

TEST_P(WrittenModel, AfterEachWriteTheKeptTournamentIsTheFileReadAgain) {
    std::cout << "seed " << kSeed << ", " << kSteps << " writes, journal mode " << GetParam() << "\n";
    std::mt19937_64 rng(kSeed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    static const char* const kFirst[] = {"1-0", "0-1", "X-X"};
    static const char* const kForced[] = {"1-0", "0-1", "X-X", "0-0"};
    int written = 0;

    // Every tournament read once, its feeds watched as the phones would.
    for (const auto& t : kTournaments) {
        const std::string file = (dir / t.file).string();
        for (int r = 0; r <= 9; ++r) served_end(t.id, r);
        ASSERT_NE(kept_now(file), nullptr) << t.id;
    }
    // From here every feed a phone asks for was made again by the write before it.
    const ReaderBuilds builds;
    ASSERT_TRUE(builds.hooked());

    for (int step = 0; step < kSteps; ++step) {
        const Trn& t = kTournaments[pick(std::size(kTournaments))];
        const std::string file = (dir / t.file).string();
        CTournoi before(file);
        before.load_tournoi();
        const auto kept_before = kept_now(file);
        ASSERT_NE(kept_before, nullptr);

        // The write: an entry, a correction or a check-in, chosen at random.
        const std::size_t kind = pick(10);
        std::string what;
        bool checkin = false;
        if (kind < 8) {
            const int paired = before.dernier_ronde_avec_appariement;
            if (paired == 0) continue;
            const int rnd = 1 + static_cast<int>(pick(static_cast<std::size_t>(paired)));
            const auto boards = before.get_pairing(rnd).pairing;
            if (boards.empty()) continue;
            const auto& board = boards[pick(boards.size())];
            const bool first = kind < 5;
            const std::string result = first ? kFirst[pick(3)] : kForced[pick(4)];
            what = std::string(first ? "update " : "force ") + std::to_string(board.B) + "-" + std::to_string(board.N) +
                   " round " + std::to_string(rnd) + " " + result;
            call(first ? "/mod/ronde.update" : "/mod/ronde.force",
                 {{"Ref1", std::to_string(board.B)},
                  {"Ref2", std::to_string(board.N)},
                  {"TrnID", t.id},
                  {"rnd", std::to_string(rnd)},
                  {"result", result}},
                 known_browser());
        } else {
            checkin = true;
            const auto& rows = before.get_playersdb();
            const mv::Value& row = rows[pick(rows.size())];
            const bool flag = pick(2) == 0;
            what = "check-in " + mv::text_form(row["Ref"]) + (flag ? " true" : " false");
            call("/jupdate/",
                 {{"Nom", row["Nom"].get<std::string>()},
                  {"get_ref", mv::text_form(row["Ref"])},
                  {"TrnID", t.id},
                  {"Pointe", flag ? "true" : "false"}},
                 logged_in("arbitre"));
        }
        SCOPED_TRACE("step " + std::to_string(step) + ": " + t.id + " " + what);

        // Kept by the write itself, before any reader came: a check-in keeps the very same.
        const auto kept = kept_now(file);
        ASSERT_NE(kept, nullptr) << "nothing kept after the write";
        if (checkin) {
            EXPECT_EQ(kept->serial(), kept_before->serial());
        }
        if (kept->serial() != kept_before->serial()) ++written;

        CTournoi fresh(file);
        fresh.load_tournoi();
        EXPECT_EQ(standings_text(*kept), standings_text(fresh));
        const int rounds = fresh.info.at("NbrRondes").get<int>();
        for (int r = 0; r <= rounds; ++r) {
            SCOPED_TRACE("round " + std::to_string(r));
            const std::string expected = feed_end(fresh, t.id, r);
            EXPECT_EQ(feed_text_end(fresh, t.id, r), expected);
            EXPECT_EQ(feed_text_end(*kept, t.id, r), expected);
            EXPECT_EQ(served_end(t.id, r), expected);
        }
        // The phones' feeds came from the kept tournament: nothing read the file again, and
        // none of them was made for a reader.
        const auto after = kept_now(file);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->serial(), kept->serial());
        EXPECT_EQ(builds.made(), 0);
        if (HasFailure()) break;
    }
    // The sequence changed results, not only flags.
    EXPECT_GT(written, kSteps / 4);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, WrittenModel, ::testing::Values("DELETE", "WAL"));

}  // namespace
}  // namespace mvtest::writes
