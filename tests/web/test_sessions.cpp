#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/corelib.h"
#include "foundation/settings.h"
#include "support/tempdir.h"
#include "web/sessions.h"
#include "web/web_fixture.h"

namespace {

namespace fs = std::filesystem;
using mv::Value;

// Settings loaded from a small file (sessions_dir set to a private folder), a real
// application whose handler runs `body`, and an empty "session" section.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(sessions_);
        fs::permissions(sessions_, fs::perms::owner_all);
        tmp_.write("config.ini", "[general]\nsessions_dir = " + sessions_.string() + "\n");
        mv::load_config(tmp_ / "config.ini");
        mv::setcfg("general", "sessions_dir", sessions_.string());
        mv::drop_session_records();
        mv::add_route(
            [this](mvtest::Request& r) -> boost::asio::awaitable<mvtest::Reply> {
                if (body) body(r);
                co_return mv::response_text("ok");
            },
            "/h");
    }
    void TearDown() override {
        mv::setcfg("general", "sessions_dir", "");
        mv::setcfg("general", "sessions_keep_days", "");
        mv::setcfg("general", "sessions_max_files", "");
        mv::set_session_record_limit(10000);
    }

    // One request to the handler, with the cookie "zuuid" when given; returns once the
    // session files' writes it asked are done.
    mvtest::Reply hit(const std::optional<std::string>& zuuid = std::nullopt) {
        std::map<std::string, std::string> cookies;
        if (zuuid) cookies["zuuid"] = *zuuid;
        mvtest::Reply reply = web_.get("/h", {}, cookies);
        mv::flush_session_files();
        return reply;
    }
    std::string zuuid_of(const mvtest::Reply& reply) {
        auto c = mvtest::reply_cookie(reply, "zuuid");
        return c ? c->value : "";
    }
    fs::path file_of(const std::string& zuuid) { return sessions_ / (zuuid + ".json"); }

    mvtest::TempDir tmp_;
    fs::path sessions_ = tmp_ / "tmp";
    mvtest::WebApp web_;
    std::function<void(mvtest::Request&)> body;
};

TEST_F(Sessions, FirstRequestGetsAnIdentifierCookieAndAnUnsavedRecord) {
    mvtest::Reply reply = hit();
    auto cookie = mvtest::reply_cookie(reply, "zuuid");
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->value.size(), 40u);
    EXPECT_TRUE(mv::is_zuuid(cookie->value));
    EXPECT_EQ(cookie->same_site, "Lax");
    EXPECT_EQ(cookie->max_age, 518400);
    EXPECT_TRUE(cookie->http_only);
    EXPECT_EQ(mv::session_record_count(), 0u) << "a handler that never used the session";

    auto record = mv::get_zsession_cache(cookie->value);
    EXPECT_EQ(*record, (Value{{"sid", cookie->value}, {"!modified", false}}));
    EXPECT_FALSE(fs::exists(file_of(cookie->value)));

    // The browser returns the cookie: same identifier, same record object.
    mvtest::Reply again = hit(cookie->value);
    EXPECT_EQ(zuuid_of(again), cookie->value);
    EXPECT_EQ(mv::get_zsession_cache(cookie->value), record);
}

TEST_F(Sessions, RecordIsMadeOnlyForABrowserWhoseSessionIsUsed) {
    struct Case {
        const char* name;
        bool cookie;
        std::function<void(mvtest::Request&)> body;
        std::optional<Value> record;  // the browser's record after the reply, if any
    };
    const std::string sent = mv::new_zuuid();
    auto sid = [](const std::string& id) { return Value{{"sid", id}, {"!modified", false}}; };
    const std::vector<Case> cases = {
        {"no cookie, session unused", false, nullptr, std::nullopt},
        {"no cookie, a value read", false, [](mvtest::Request& r) { EXPECT_EQ(mv::zsession_get(r, "username"), "?"); },
         Value{{"!modified", false}, {"username", "?"}}},
        {"no cookie, the audit name read", false,
         [](mvtest::Request& r) { EXPECT_EQ(mv::get_id_username(r), r.ctx->zuuid->substr(28)); },
         Value{{"!modified", false}, {"username", "?"}}},
        {"no cookie, a value stored", false, [](mvtest::Request& r) { mv::zsession_set(r, "count", 1); },
         Value{{"!modified", true}, {"count", 1}}},
        {"no cookie, a value removed", false, [](mvtest::Request& r) { mv::zsession_del(r, "username"); },
         Value{{"!modified", false}}},
        // An identifier the server does not know is served as a made one: no record either.
        {"unknown cookie, session unused", true, nullptr, std::nullopt},
        {"unknown cookie, a value stored", true, [](mvtest::Request& r) { mv::zsession_set(r, "count", 1); },
         Value{{"!modified", true}, {"count", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mv::drop_session_records();
        body = c.body;
        const std::string id = zuuid_of(c.cookie ? hit(sent) : hit());
        ASSERT_TRUE(mv::is_zuuid(id));
        EXPECT_EQ(id == sent, c.cookie);
        EXPECT_EQ(mv::session_record_count(), c.record ? 1u : 0u);
        if (!c.record) continue;
        Value expected = sid(id);
        expected.update(*c.record);
        EXPECT_EQ(*mv::get_zsession_cache(id), expected);
    }
}

TEST_F(Sessions, IdentifierMadeForTheRequestIsNotLookedForOnDisk) {
    // A file planted under the identifier just made is never read: that identifier had no
    // file when it was made, so the record is new.
    body = [this](mvtest::Request& r) {
        std::ofstream(file_of(*r.ctx->zuuid)) << R"({"sid": "x", "!modified": true, "username": "planted"})";
        EXPECT_EQ(mv::zsession_get(r, "username"), "?");
    };
    const std::string id = zuuid_of(hit());
    EXPECT_EQ((*mv::get_zsession_cache(id))["username"], "?");

    // The same identifier sent back after a restart: its file is read.
    mv::drop_session_records();
    body = [](mvtest::Request& r) { EXPECT_EQ(mv::zsession_get(r, "username"), "planted"); };
    hit(id);
}

TEST(SessionIdentifiers, MadeFromRandomBytesInTheIssuedForm) {
    std::array<unsigned char, 16> bytes{};
    for (unsigned i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 17);
    EXPECT_EQ(mv::zuuid_from_bytes(bytes), "vrq-00112233-4455-4677-8899-aabbccddeeff");
    bytes.fill(0xff);
    EXPECT_EQ(mv::zuuid_from_bytes(bytes), "vrq-ffffffff-ffff-4fff-bfff-ffffffffffff");
    bytes.fill(0);
    EXPECT_EQ(mv::zuuid_from_bytes(bytes), "vrq-00000000-0000-4000-8000-000000000000");

    std::set<std::string> made;
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = mv::new_zuuid();
        ASSERT_TRUE(mv::is_zuuid(id)) << id;
        made.insert(id);
        variants.insert(id[4 + 19]);
    }
    EXPECT_EQ(made.size(), 2000u);
    EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'})) << "the variant's free bits are random";
}

TEST_F(Sessions, CookieOfAnotherShapeNamesNoSession) {
    const std::string good = mv::new_zuuid();
    std::string upper = good;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper.replace(0, 4, "vrq-");
    const std::string version1 = "vrq-6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    for (const std::string& bad :
         {std::string(""), std::string("../../etc/passwd"), upper, version1, "vrq-" + good.substr(4, 35), good + "0",
          good.substr(4), "vrq-" + good.substr(4, 8) + "x" + good.substr(13)}) {
        mvtest::Reply reply = hit(bad);
        const std::string issued = zuuid_of(reply);
        EXPECT_NE(issued, bad);
        EXPECT_TRUE(mv::is_zuuid(issued)) << bad;
    }
    EXPECT_EQ(zuuid_of(hit(good)), good);
    EXPECT_TRUE(fs::is_empty(sessions_));
}

TEST_F(Sessions, ChangedRecordIsSavedPrivatelyOnceItsReplysWriteIsDone) {
    body = [](mvtest::Request& r) {
        mv::zsession_set(r, "count", 2);
        mv::zsession_set(r, "username", "ann");
    };
    const std::string id = zuuid_of(hit());
    const fs::path file = file_of(id);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(mvtest::read_file(file), "{\n    \"sid\": \"" + id +
                                           "\",\n    \"!modified\": true,\n    \"count\": 2,\n"
                                           "    \"username\": \"ann\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(sessions_), fs::directory_iterator()), 1)
        << "no temporary file left behind";

    // Removed behind the server's back, the file holds the record again once the next reply
    // that changes it has been written.
    body = [](mvtest::Request& r) { mv::zsession_set(r, "count", 3); };
    fs::remove(file);
    hit(id);
    ASSERT_TRUE(fs::exists(file)) << "a changed record is written after its reply";
    EXPECT_NE(mvtest::read_file(file).find("\"count\": 3,"), std::string::npos) << mvtest::read_file(file);
}

// A session file's age is the time since its browser last came: a reply whose record is
// what the file holds sets the file's time again (after a restart, at once; then hourly),
// without writing the file.
TEST_F(Sessions, AnUnchangedRecordSetsItsFilesTimeWithoutWritingIt) {
    body = [](mvtest::Request& r) { mv::zsession_set(r, "username", "ann"); };
    const std::string id = zuuid_of(hit());
    const fs::path file = file_of(id);
    const std::string written = mvtest::read_file(file);
    const auto days_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 5);
    fs::last_write_time(file, days_ago);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    mv::drop_session_records();  // a restart: the record is read from the file
    body = nullptr;
    hit(id);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was written again";
    EXPECT_EQ(mvtest::read_file(file), written);
    EXPECT_GT(fs::last_write_time(file), days_ago + std::chrono::hours(24 * 4)) << "its time is now";

    // Set once: the next replies within the hour leave it.
    fs::last_write_time(file, days_ago);
    for (int i = 0; i < 3; ++i) hit(id);
    EXPECT_EQ(fs::last_write_time(file), days_ago);
}

TEST_F(Sessions, NonAsciiValuesAreWrittenAsEscapes) {
    body = [](mvtest::Request& r) { mv::zsession_set(r, "username", "Zoé"); };
    const std::string id = zuuid_of(hit());
    EXPECT_NE(mvtest::read_file(file_of(id)).find("\"Zo\\u00e9\""), std::string::npos);
}

TEST_F(Sessions, EmptySessionsFolderSettingKeepsRecordsInMemoryOnly) {
    mv::setcfg("general", "sessions_dir", "");
    body = [](mvtest::Request& r) { mv::zsession_set(r, "username", "ann"); };
    const std::string id = zuuid_of(hit());
    EXPECT_EQ((*mv::get_zsession_cache(id))["username"], "ann");
    EXPECT_TRUE(fs::is_empty(sessions_));
}

TEST_F(Sessions, WindowsStyleFolderSettingIsJoinedHere) {
    mv::setcfg("general", "sessions_dir", sessions_.string() + "\\sub");
    fs::create_directory(sessions_ / "sub");
    body = [](mvtest::Request& r) { mv::zsession_set(r, "k", 1); };
    const std::string id = zuuid_of(hit());
    EXPECT_TRUE(fs::exists(sessions_ / "sub" / (id + ".json")));
}

TEST_F(Sessions, GetStoresDefaultsWithoutMarking) {
    std::string id;
    body = [&](mvtest::Request& r) {
        id = *r.ctx->zuuid;
        mv::zsession_set(r, "empty", "");
        auto record = mv::get_zsession_cache(id);
        (*record)["!modified"] = false;  // as if only read so far
        EXPECT_EQ(mv::zsession_get(r, "empty", "?"), "?");
        EXPECT_EQ(mv::get_sess(r, "absent"), "?");
        EXPECT_EQ(mv::zsession_get(r, "zero", 5), 5);
        mv::zsession_del(r, "never-there");
        EXPECT_EQ((*record)["!modified"], false);
        EXPECT_EQ((*record)["empty"], "?");
        mv::set_sess(r, "x", 1);
        mv::del_sess(r, "x");
        EXPECT_FALSE(record->contains("x"));
    };
    hit();
    auto keys = std::vector<std::string>{};
    for (const auto& [k, v] : mv::get_zsession_cache(id)->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sid", "!modified", "empty", "absent", "zero"}));
}

TEST_F(Sessions, IdUsernameForAuditLines) {
    std::string named, anonymous;
    body = [&](mvtest::Request& r) {
        anonymous = mv::get_id_username(r);
        mv::zsession_set(r, "username", "alice");
        named = mv::get_id_username(r);
    };
    const std::string id = zuuid_of(hit());
    EXPECT_EQ(anonymous, id.substr(28));
    EXPECT_EQ(named, "alice");

    mvtest::Request bare;
    mvtest::ConsoleCapture console;
    EXPECT_EQ(mv::get_id_username(bare), "uid");
    EXPECT_TRUE(console.has("?uid\n"));
    EXPECT_THROW(mv::zsession_get(bare, "k"), mv::SessionError);
    EXPECT_THROW(mv::zsession_set(bare, "k", 1), mv::SessionError);
    EXPECT_NO_THROW(mv::zsession_del(bare, "k"));
    EXPECT_TRUE(mv::get_session_dict(bare).is_null());
}

TEST_F(Sessions, SavedRecordIsReadBackAfterARestart) {
    body = [](mvtest::Request& r) { mv::zsession_set(r, "username", "bob"); };
    const std::string id = zuuid_of(hit());
    const std::string saved = mvtest::read_file(file_of(id));

    // A new run: nothing in memory, the file as another writer left it.
    mv::drop_session_records();
    tmp_.write("tmp/" + id + ".json", R"({"sid": ")" + id + R"(", "!modified": true, "username": "bob"})");
    body = nullptr;
    hit(id);
    EXPECT_EQ((*mv::get_zsession_cache(id))["username"], "bob");
    EXPECT_EQ(mvtest::read_file(file_of(id)), saved) << "the flag read back makes the reply write the file again";
}

TEST_F(Sessions, UnusableSessionFileGivesAFreshRecord) {
    struct Bad {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Bad> cases = {
        {"not_json", [](const fs::path& p) { std::ofstream(p) << "{\"sid\": "; }},
        {"not_an_object", [](const fs::path& p) { std::ofstream(p) << "[1, 2]"; }},
        {"a_folder", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        const std::string id = mv::new_zuuid();
        c.make(file_of(id));
        mv::drop_session_records();  // the file was there when the server started
        mvtest::ConsoleCapture console;
        mvtest::Reply first = hit(id);
        EXPECT_EQ(first.status, 200) << c.name;
        EXPECT_EQ(*mv::get_zsession_cache(id), (Value{{"sid", id}, {"!modified", false}})) << c.name;
        EXPECT_TRUE(console.has("session file")) << c.name;
        EXPECT_EQ(hit(id).status, 200) << c.name;
    }
}

TEST_F(Sessions, FailedHandlerSendsNoCookieAndSavesLater) {
    body = [](mvtest::Request& r) {
        mv::zsession_set(r, "k", "v");
        throw std::runtime_error("handler failed");
    };
    const std::string id = mv::new_zuuid();
    mvtest::Reply failed = hit(id);
    EXPECT_EQ(failed.status, 500);
    EXPECT_FALSE(mvtest::reply_cookie(failed, "zuuid"));
    EXPECT_FALSE(fs::exists(file_of(id)));

    body = nullptr;
    hit(id);
    EXPECT_NE(mvtest::read_file(file_of(id)).find("\"k\": \"v\""), std::string::npos);
}

// A browser that had no identifier never learns the one made for a request whose handler
// failed: whatever that handler stored is dropped with the request, and records do not pile
// up however many such requests come.
TEST_F(Sessions, FailedHandlerOfANewBrowserLeavesNoRecord) {
    mv::set_session_record_limit(20);
    const std::function<void(mvtest::Request&)> bodies[] = {
        [](mvtest::Request& r) { mv::zsession_set(r, "count", 2); },  // what the login check stores
        [](mvtest::Request& r) { mv::zsession_set(r, "username", "ann"); },
        [](mvtest::Request& r) { mv::zsession_get(r, "username"); },
    };
    for (const auto& store : bodies) {
        body = [&store](mvtest::Request& r) {
            store(r);
            throw std::runtime_error("handler failed");
        };
        for (int i = 0; i < 100; ++i) ASSERT_EQ(hit().status, 500);
        web_.last = mvtest::Request{};  // the fixture keeps the last request until the next one
        EXPECT_EQ(mv::session_record_count(), 0u);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(sessions_), fs::directory_iterator()), 0);

    // A browser with its identifier keeps what the failed handler stored, saved at the next
    // reply (FailedHandlerSendsNoCookieAndSavesLater); a new one that got its reply keeps
    // its record.
    body = [](mvtest::Request& r) { mv::zsession_set(r, "username", "ann"); };
    const std::string id = zuuid_of(hit());
    EXPECT_EQ(mv::session_record_count(), 1u);
    EXPECT_EQ((*mv::get_zsession_cache(id))["username"], "ann");
}

// Identifiers of the issued form that the server never gave (or has forgotten, with no
// file) are not looked up on disk and get no record: random cookies cost what no cookie
// does. The browser keeps its identifier.
TEST_F(Sessions, UnknownIdentifiersAreServedWithoutALookup) {
    for (int i = 0; i < 300; ++i) {
        const std::string id = mv::new_zuuid();
        ASSERT_EQ(zuuid_of(hit(id)), id);
    }
    EXPECT_EQ(mv::session_record_count(), 0u);

    // The folder's listing answers: a file that appeared behind the server's back is not
    // looked for until the folder is listed again (at the next start).
    const std::string planted = mv::new_zuuid();
    tmp_.write("tmp/" + planted + ".json", R"({"sid": "x", "!modified": true, "username": "planted"})");
    body = [](mvtest::Request& r) { EXPECT_EQ(mv::zsession_get(r, "username"), "?"); };
    hit(planted);
    mv::drop_session_records();
    body = [](mvtest::Request& r) { EXPECT_EQ(mv::zsession_get(r, "username"), "planted"); };
    hit(planted);

    // Files the server wrote itself are known at once.
    body = [](mvtest::Request& r) { mv::zsession_set(r, "username", "bob"); };
    const std::string saved = zuuid_of(hit());
    mv::set_session_record_limit(1);
    body = [](mvtest::Request& r) { mv::zsession_get(r, "seen"); };
    hit();  // another browser's record takes the one place: only the file knows "bob" now
    ASSERT_EQ(mv::session_record_count(), 1u);
    body = [](mvtest::Request& r) { EXPECT_EQ(mv::zsession_get(r, "username"), "bob"); };
    hit(saved);
}

// The handler's answer tells what it did (a result written stays answered as written); the
// lost file is told on the console and the record stays in memory.
TEST_F(Sessions, WriteFailureLeavesTheHandlersAnswerAndKeepsTheRecord) {
    body = [](mvtest::Request& r) { mv::zsession_set(r, "k", 1); };
    const std::string id = mv::new_zuuid();
    fs::create_directory(file_of(id));  // the file cannot replace a folder
    mvtest::ConsoleCapture console;
    const mvtest::Reply reply = hit(id);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
    EXPECT_TRUE(console.has("!!!!ERROR session non écrite: ")) << console.text();
    EXPECT_TRUE(console.has(file_of(id).string())) << console.text();
    body = [](mvtest::Request& r) { EXPECT_EQ(mv::zsession_get(r, "k"), 1); };
    hit(id);
}

TEST_F(Sessions, RecordOfServerKeysAloneLeavesNoFile) {
    struct Case {
        const char* name;
        std::function<void(mvtest::Request&)> body;
        bool file;
    };
    const Case cases[] = {
        {"authentication count", [](mvtest::Request& r) { mv::zsession_set(r, "count", 3); }, false},
        {"count and defaults stored by reads",
         [](mvtest::Request& r) {
             mv::get_id_username(r);
             mv::zsession_get(r, "user_roles", "");
             mv::zsession_set(r, "count", 3);
         },
         false},
        {"count, then a value of the handler's",
         [](mvtest::Request& r) {
             mv::zsession_set(r, "count", 3);
             mv::zsession_set(r, "username", "ann");
         },
         true},
        {"a value removed again still had been stored",
         [](mvtest::Request& r) {
             mv::zsession_set(r, "jeton_zauth", "t");
             mv::zsession_del(r, "jeton_zauth");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        body = c.body;
        const std::string id = zuuid_of(hit());
        EXPECT_EQ(fs::exists(file_of(id)), c.file);
        body = nullptr;
        hit(id);
        EXPECT_EQ(fs::exists(file_of(id)), c.file) << "the next reply changes nothing";
    }
    // Many such browsers: no file at all, and a bounded number of records in memory.
    mv::set_session_record_limit(50);
    body = [](mvtest::Request& r) { mv::zsession_set(r, "count", 1); };
    for (int i = 0; i < 500; ++i) hit();
    EXPECT_EQ(mv::session_file_count(), 2u);
    EXPECT_LE(mv::session_record_count(), 50u);
}

TEST_F(Sessions, FolderIsMadeOwnerOnlyOrRefused) {
    body = [](mvtest::Request& r) { mv::zsession_set(r, "username", "ann"); };
    struct stat st {};
    const fs::path wide = tmp_ / "wide";
    fs::create_directory(wide);
    fs::permissions(wide, fs::perms::all, fs::perm_options::replace);
    mv::setcfg("general", "sessions_dir", wide.string());
    const std::string id = zuuid_of(hit());
    ASSERT_EQ(::stat(wide.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(wide / (id + ".json")));

    // A file, or a folder that does not exist (never made here): refused.
    const fs::path file = tmp_.write("a-file", "x");
    for (const fs::path& refused : {file, tmp_ / "missing"}) {
        SCOPED_TRACE(refused.string());
        mv::setcfg("general", "sessions_dir", refused.string());
        mvtest::ConsoleCapture console;
        const std::string kept = zuuid_of(hit());
        EXPECT_EQ(mv::open_sessions_dir(), "");
        EXPECT_TRUE(console.has("sessions folder " + refused.string() + " refused")) << console.text();
        EXPECT_EQ((*mv::get_zsession_cache(kept))["username"], "ann") << "kept in memory";
        EXPECT_FALSE(fs::is_directory(refused));
    }
}

TEST_F(Sessions, OldAndSurplusFilesAreRemovedOldestFirst) {
    const auto now = fs::file_time_type::clock::now();
    auto session_file = [&](std::chrono::hours age) {
        const fs::path file = file_of(mv::new_zuuid());
        std::ofstream(file) << R"({"sid": "x", "!modified": true, "username": "u"})";
        fs::last_write_time(file, now - age);
        return file;
    };
    const fs::path old_one = session_file(std::chrono::hours(24 * 7));
    const fs::path recent = session_file(std::chrono::hours(24 * 5));
    const fs::path notes = tmp_.write("tmp/notes.json", "{}");
    fs::last_write_time(notes, now - std::chrono::hours(24 * 30));
    // Temporary files left by a crash, as written now and by earlier versions.
    const fs::path leftover = sessions_ / ("." + mv::new_zuuid() + ".json.Ab12Cd");
    const fs::path old_leftover = sessions_ / (mv::new_zuuid() + ".json.Ab12Cd");
    for (const auto& file : {leftover, old_leftover}) {
        std::ofstream(file) << "{";
        fs::last_write_time(file, now - std::chrono::hours(24 * 7));
    }

    EXPECT_EQ(mv::tidy_session_files(), 1u);
    EXPECT_FALSE(fs::exists(old_one));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(old_leftover));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(notes)) << "files that are no session files are left alone";

    mv::setcfg("general", "sessions_keep_days", "3");
    EXPECT_EQ(mv::tidy_session_files(), 0u);
    EXPECT_FALSE(fs::exists(recent));

    // Beyond the cap, the files used least recently go first.
    mv::setcfg("general", "sessions_max_files", "10");
    std::vector<fs::path> files;
    for (int i = 0; i < 12; ++i) files.push_back(session_file(std::chrono::hours(12 - i)));
    EXPECT_EQ(mv::tidy_session_files(), 9u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(fs::exists(files[i]), i >= 3) << i;

    // New files written past the cap are trimmed as they come.
    body = [](mvtest::Request& r) { mv::zsession_set(r, "username", "ann"); };
    std::string last;
    for (int i = 0; i < 25; ++i) last = zuuid_of(hit());
    EXPECT_LE(mv::session_file_count(), 10u);
    EXPECT_LE(std::distance(fs::directory_iterator(sessions_), fs::directory_iterator()), 11);
    EXPECT_TRUE(fs::exists(file_of(last)));
}

// The folder's check, listing and tidying run on the session files' writer, the folder's lock
// held only to take in their outcome: a phone with an identifier the server does not know is
// answered while the writer tidies a folder of 2 000 files, at the folder's first use as at a
// later tidying. The tidying is held until the request has been answered (or 20 s): a request
// that waited for it would wait that long.
TEST_F(Sessions, ARequestIsAnsweredWhileTheWriterTidiesTheFolder) {
    for (int i = 0; i < 2000; ++i)
        std::ofstream(file_of(mv::new_zuuid())) << R"({"sid": "x", "!modified": true, "username": "u"})";
    struct Held {
        std::mutex m;
        std::condition_variable cv;
        bool tidying = false;
        bool answered = false;
        std::string thread;
    };
    const auto held = std::make_shared<Held>();
    mv::on_session_tidy([held] {
        std::unique_lock lock(held->m);
        std::ifstream("/proc/thread-self/comm") >> held->thread;
        held->tidying = true;
        held->cv.notify_all();
        held->cv.wait_for(lock, std::chrono::seconds(20), [&] { return held->answered; });
        held->tidying = false;
    });
    struct Unhook {
        ~Unhook() { mv::on_session_tidy({}); }
    } unhook;
    const auto wait_tidying = [&] {
        std::unique_lock lock(held->m);
        return held->cv.wait_for(lock, std::chrono::seconds(30), [&] { return held->tidying; });
    };
    const auto let_go = [&] {
        std::lock_guard lock(held->m);
        const bool still_held = held->tidying;
        held->answered = true;
        held->cv.notify_all();
        return still_held;
    };
    // A request with an identifier of no browser known, timed.
    const auto unknown_phone = [&] {
        const std::string id = mv::new_zuuid();
        const auto start = std::chrono::steady_clock::now();
        const mvtest::Reply reply = web_.get("/h", {}, {{"zuuid", id}});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(zuuid_of(reply), id);
        return took;
    };

    // The folder's first use asks the writer, and is answered at once.
    const auto first = unknown_phone();
    ASSERT_TRUE(wait_tidying()) << "the writer never tidied the folder";
    EXPECT_EQ(held->thread, "sessions") << "the folder was listed on the request's thread";
    EXPECT_TRUE(let_go());
    EXPECT_LT(first, std::chrono::seconds(5));
    EXPECT_EQ(mv::session_file_count(), 2000u);

    // A later tidying, held while the request comes.
    held->answered = false;
    auto tidy = std::async(std::launch::async, [] { return mv::tidy_session_files(); });
    ASSERT_TRUE(wait_tidying()) << "the writer never tidied the folder";
    const auto later = unknown_phone();
    EXPECT_TRUE(let_go()) << "the request waited for the tidying";
    EXPECT_LT(later, std::chrono::seconds(5));
    EXPECT_EQ(tidy.get(), 2000u);
}

TEST_F(Sessions, RecordsInMemoryAreBoundedKeepingUnsavedChanges) {
    mv::set_session_record_limit(3);
    mv::setcfg("general", "sessions_dir", "");
    body = [](mvtest::Request& r) { mv::zsession_set(r, "kept", true); };
    const std::string pinned = zuuid_of(hit());
    body = [](mvtest::Request& r) { mv::zsession_get(r, "seen"); };
    for (int i = 0; i < 10; ++i) hit();
    EXPECT_EQ(mv::session_record_count(), 3u);
    EXPECT_EQ((*mv::get_zsession_cache(pinned))["kept"], true) << "a change that is in no file stays in memory";

    // A saved record may be dropped: it is read again from its file.
    mv::setcfg("general", "sessions_dir", sessions_.string());
    body = [](mvtest::Request& r) { mv::zsession_set(r, "saved", 7); };
    const std::string saved = zuuid_of(hit());
    body = [](mvtest::Request& r) { mv::zsession_get(r, "seen"); };
    for (int i = 0; i < 10; ++i) hit();
    EXPECT_EQ((*mv::get_zsession_cache(saved))["saved"], 7);
    EXPECT_LE(mv::session_record_count(), 3u);
}

TEST(SessionSteps, StartAppSessionFramesTheLists) {
    mvtest::WebApp web;
    mv::SessionStepLists lists;
    bool other_ran = false;
    lists.request_middleware.push_back([&](mvtest::Request&) { other_ran = true; });
    mv::start_app_session(lists);
    ASSERT_EQ(lists.request_middleware.size(), 2u);
    ASSERT_EQ(lists.response_middleware.size(), 1u);
    mvtest::Request r;
    lists.request_middleware.front()(r);
    EXPECT_FALSE(other_ran);
    ASSERT_TRUE(r.ctx && r.ctx->zuuid);
    EXPECT_TRUE(mv::is_zuuid(*r.ctx->zuuid));
}

TEST(SessionIdentifiers, StartKeepsAnIdentifierAlreadyGiven) {
    mvtest::Request r;
    r.ctx = std::make_shared<mv::http::RequestCtx>();
    r.ctx->zuuid = "vrq-given";
    mvtest::ConsoleCapture console;
    mv::start_zsession(r);
    EXPECT_EQ(*r.ctx->zuuid, "vrq-given");
    EXPECT_TRUE(console.has("has already: vrq-given"));

    mvtest::Reply reply;
    mvtest::Request none;
    none.ctx = std::make_shared<mv::http::RequestCtx>();
    mv::propage_zsession(none, reply);
    EXPECT_TRUE(reply.cookies.empty());
    EXPECT_TRUE(console.has("WARNNING zuuid not exist"));
}

}  // namespace
