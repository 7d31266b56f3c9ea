// Login and logout over a loopback socket: where the stored password comes from, what a
// success and a refusal leave behind, and the logout.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "portal/loginpages.h"
#include "portal/portal_server.h"

namespace {

using portaltest::Answer;
using portaltest::ConsoleCapture;
using portaltest::PortalServer;

// What the kernel tells of the entries of a folder from now on: each file made, written,
// closed after writing, renamed, removed, or whose times or mode were set.
class FolderWatch {
public:
    explicit FolderWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        constexpr std::uint32_t kinds =
            IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), kinds) < 0)
            throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    }
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // The names of the entries changed since the last call, once per change.
    std::vector<std::string> changes() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return names;  // EAGAIN: nothing more
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                names.emplace_back(event->len ? event->name : "<the folder>");
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
};

TEST(LoginPage, GreetsTheSessionUser) {
    PortalServer portal;
    portal.settings({{"users", "bob", "pw-bob"}});
    Answer first = portal.get("/login");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "<form>message=</form>\n");

    ASSERT_EQ(portal.post("/login", "username=bob&password=pw-bob").status, 302);
    EXPECT_EQ(portal.get("/login").body, "<form>message=Hello bob</form>\n");
}

TEST(LoginPage, SessionUserIsShownEscaped) {
    PortalServer portal;
    portal.event("users:\n  '<i>eve[!menu]': pw\n");
    ASSERT_EQ(portal.post("/login", "username=%3Ci%3Eeve%5B%21menu%5D&password=pw").status, 302);
    Answer a = portal.get("/login");
    EXPECT_EQ(a.body, "<form>message=Hello &lt;i&gt;eve&#91;!menu]</form>\n");
}

struct LoginCase {
    const char* label;
    const char* event_users;  // yaml lines of section users, nullptr = none
    std::vector<std::pair<std::string, std::string>> settings_users;
    std::string body;
    bool accepted;
};

TEST(Login, StoredPasswordSources) {
    const LoginCase cases[] = {
        {"event password", "  bob: pw-event\n", {}, "username=bob&password=pw-event", true},
        {"wrong password", "  bob: pw-event\n", {}, "username=bob&password=pw-evenT", false},
        {"prefix of the password", "  bob: pw-event\n", {}, "username=bob&password=pw-even", false},
        {"longer than the password", "  bob: pw-event\n", {}, "username=bob&password=pw-event1", false},
        {"event file wins", "  bob: pw-event\n", {{"bob", "pw-ini"}}, "username=bob&password=pw-ini", false},
        {"event file wins, its own", "  bob: pw-event\n", {{"bob", "pw-ini"}}, "username=bob&password=pw-event", true},
        {"event '?' means unknown", "  bob: '?'\n", {{"bob", "pw-ini"}}, "username=bob&password=pw-ini", true},
        {"settings only", nullptr, {{"carl", "pw-ini"}}, "username=carl&password=pw-ini", true},
        {"settings key without letter case", nullptr, {{"Carl", "pw-ini"}}, "username=carl&password=pw-ini", true},
        {"event key with letter case", "  Bob: pw-event\n", {}, "username=bob&password=pw-event", false},
        {"unknown user, empty password", nullptr, {}, "username=nobody&password=", false},
        {"empty stored password", "  bob: ''\n", {}, "username=bob&password=", false},
        {"empty in settings", nullptr, {{"dan", ""}}, "username=dan&password=", false},
        {"placeholder in settings", nullptr, {{"dan", "<a long password>"}},
         "username=dan&password=%3Ca+long+password%3E", false},
        {"placeholder in the event file", "  bob: '<mot de passe>'\n", {}, "username=bob&password=%3Cmot+de+passe%3E",
         false},
        {"angle brackets inside a password", "  bob: 'a<b>c'\n", {}, "username=bob&password=a%3Cb%3Ec", true},
        {"number in the event file", "  bob: 1234\n", {}, "username=bob&password=1234", false},
        {"quoted number", "  bob: '1234'\n", {}, "username=bob&password=1234", true},
        {"no password field", "  bob: pw-event\n", {}, "username=bob", false},
        {"no user field", "  bob: pw-event\n", {}, "password=pw-event", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PortalServer portal;
        portal.login_required(true);
        portal.event(std::string("event:\n  name: E\n") +
                     (c.event_users ? std::string("users:\n") + c.event_users : ""));
        // Users of earlier cases are forgotten (an empty password refuses).
        for (const char* user : {"bob", "carl", "dan"}) portal.settings({{"users", user, ""}});
        for (const auto& [user, password] : c.settings_users) portal.settings({{"users", user, password}});
        ConsoleCapture console;
        Answer a = portal.post("/login", c.body);
        const bool cookie = PortalServer::set_cookie(a, "zjeton").has_value();
        if (c.accepted) {
            EXPECT_EQ(a.status, 302) << a.body;
            EXPECT_EQ(a.location(), "/page/ls");
            EXPECT_TRUE(cookie);
            EXPECT_TRUE(console.has("  auth ok\n")) << console.text();
            EXPECT_EQ(portal.get("/page/home").status, 200);
        } else {
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(a.body, "<form>message=auth NOK</form>\n");
            EXPECT_FALSE(cookie);
            EXPECT_TRUE(console.has("  auth nok\n")) << console.text();
            const mv::Value session = portal.session();
            EXPECT_FALSE(session.contains("jeton_zauth")) << session.dump();
            EXPECT_FALSE(session.contains("username")) << session.dump();
            EXPECT_EQ(portal.get("/page/home").location(), "/login");
        }
    }
}

TEST(Login, SuccessRecordsTheUserAsPostedAndLogsNoPassword) {
    PortalServer portal;
    portal.settings({{"users", "Carl", "Tr0ub4dor"}});
    ConsoleCapture console;
    Answer a = portal.post("/login", "username=carl&password=Tr0ub4dor");
    ASSERT_EQ(a.status, 302);
    auto cookie = PortalServer::set_cookie(a, "zjeton");
    ASSERT_TRUE(cookie);
    EXPECT_NE(cookie->find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie->find("Max-Age=518400"), std::string::npos);
    const mv::Value session = portal.session();
    EXPECT_EQ(session.value("username", ""), "carl");
    EXPECT_EQ(session.value("jeton_zauth", ""), portal.jar["zjeton"]);
    EXPECT_TRUE(console.has("carl  auth ok\n")) << console.text();
    EXPECT_FALSE(console.has("Tr0ub4dor")) << console.text();

    ConsoleCapture refused;
    portal.post("/login", "username=carl&password=Wr0ngGuess");
    EXPECT_TRUE(refused.has("carl  auth nok\n")) << refused.text();
    EXPECT_FALSE(refused.has("Wr0ngGuess"));
}

TEST(Login, MissingSigningKeyTellsThatLoginsAreNotSetUp) {
    PortalServer portal;
    portal.settings({{"users", "bob", "pw"}, {"param", "my_secret", ""}});
    const std::string told = "Les connexions arbitre ne sont pas configurées sur ce serveur";
    ConsoleCapture console;
    Answer a = portal.post("/login", "username=bob&password=pw");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(told), std::string::npos) << a.body;
    EXPECT_FALSE(PortalServer::set_cookie(a, "zjeton"));
    EXPECT_TRUE(console.has("bob  auth nok (connexions non configurées)\n")) << console.text();
    EXPECT_FALSE(console.has("auth ok")) << console.text();
    Answer page = portal.get("/login");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(told), std::string::npos) << page.body;
}

TEST(Logout, RemovesTheLoginWhateverTheMethod) {
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        PortalServer portal;
        portal.login_required(true);
        portal.settings({{"users", "bob", "pw-bob"}});
        ASSERT_EQ(portal.post("/login", "username=bob&password=pw-bob").status, 302);
        ASSERT_EQ(portal.get("/page/home").status, 200);

        Answer a = portal.request(method, "/logout");
        EXPECT_EQ(a.status, 302);
        EXPECT_EQ(a.location(), "/login");
        auto deletion = PortalServer::set_cookie(a, "zjeton");
        ASSERT_TRUE(deletion);
        EXPECT_NE(deletion->find("zjeton=;"), std::string::npos) << *deletion;
        EXPECT_NE(deletion->find("Max-Age=0"), std::string::npos) << *deletion;

        const mv::Value session = portal.session();
        EXPECT_FALSE(session.contains("username")) << session.dump();
        EXPECT_FALSE(session.contains("jeton_zauth")) << session.dump();
        EXPECT_EQ(portal.jar.count("zjeton"), 0u);
        EXPECT_EQ(portal.get("/page/home").location(), "/login");
        EXPECT_EQ(portal.get("/login").body, "<form>message=</form>\n");
    }
}

// A logged-in browser that only reads costs its session file nothing: a hundred reads make no
// write, no new file and no change of time in the sessions folder. What changes the record,
// the login, a change of the record (a page's login check counts) and the logout, is in the
// file once the reply's write is done.
TEST(LoginSession, ReadsLeaveTheSessionFileAloneAndChangesReachIt) {
    PortalServer portal;
    const std::filesystem::path folder = portal.root / "sessions";
    std::filesystem::create_directory(folder);
    portal.login_required(true);
    portal.settings({{"users", "bob", "pw-bob"}, {"general", "sessions_dir", folder.string()}});
    const auto file_text = [&] {
        mv::flush_session_files();
        return mv::Value::parse(mvtest::read_file(folder / (portal.jar.at("zuuid") + ".json")));
    };

    ASSERT_EQ(portal.post("/login", "username=bob&password=pw-bob").status, 302);
    const mv::Value logged_in = file_text();
    EXPECT_EQ(logged_in.value("username", ""), "bob") << logged_in.dump();
    EXPECT_EQ(logged_in.value("jeton_zauth", ""), portal.jar.at("zjeton"));
    EXPECT_EQ(logged_in.value("count", 0), 1);

    const std::filesystem::path file = folder / (portal.jar.at("zuuid") + ".json");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    FolderWatch watch(folder);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(portal.get("/getevent").status, 200) << i;
    mv::flush_session_files();
    EXPECT_EQ(watch.changes(), std::vector<std::string>{}) << "reads wrote in the sessions folder";
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    ASSERT_EQ(portal.get("/page/home").status, 200);
    EXPECT_EQ(file_text().value("count", 0), 2) << "the page's login check is in the file";
    EXPECT_FALSE(watch.changes().empty()) << "the change was written";

    ASSERT_EQ(portal.get("/logout").status, 302);
    const mv::Value logged_out = file_text();
    EXPECT_FALSE(logged_out.contains("username")) << logged_out.dump();
    EXPECT_FALSE(logged_out.contains("jeton_zauth")) << logged_out.dump();
    EXPECT_EQ(logged_out.value("sid", ""), portal.jar.at("zuuid"));
}

TEST(Logout, BrowserNeverLoggedIn) {
    PortalServer portal;
    Answer a = portal.post("/logout", "");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location(), "/login");
    EXPECT_TRUE(PortalServer::set_cookie(a, "zjeton"));
}

TEST(SameSecret, ExactComparison) {
    struct Case {
        const char* stored;
        const char* posted;
        bool same;
    };
    const Case cases[] = {
        {"abc", "abc", true},  {"abc", "abd", false}, {"abc", "ab", false}, {"abc", "abcabc", false},
        {"abc", "ABC", false}, {"", "", true},        {"", "a", false},     {"a", "", false},
        {"été", "été", true},  {"été", "ete", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.posted);
        EXPECT_EQ(mv::loginpages::same_secret(c.stored, c.posted), c.same);
    }
}

// A full table of failed logins forgets no failure to make room: a key without a record
// waits, unchecked, until a record may be forgotten (its wait over and kForgetAfter without a
// failure). The clock is the test's: no wait passes unless the case says so.
TEST(LoginThrottle, AFullTableForgetsNoFailureToMakeRoom) {
    using mv::loginpages::LoginThrottle;
    using Clock = LoginThrottle::Clock;
    struct Case {
        const char* name;
        std::size_t max_keys;
        int held;      // keys past the free failures, waiting
        int counting;  // keys with free failures left
        Clock::duration later;  // time passed before the newcomer comes
        bool newcomer_checked;
        bool counting_kept;  // whether the counting keys' failures are still counted afterwards
    } cases[] = {
        {"room for everyone", 8, 2, 2, {}, true, true},
        {"full: the newcomer waits, every failure is kept", 4, 2, 2, std::chrono::seconds(30), false, true},
        {"full of held keys: the newcomer waits", 4, 4, 0, {}, false, true},
        {"full, then records forgotten: room again", 4, 2, 2, LoginThrottle::kForgetAfter + std::chrono::seconds(301),
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::time_point now{std::chrono::hours(1000)};
        LoginThrottle throttle(c.max_keys, [&now] { return now; });
        auto fail = [&](const std::string& key, int times) {
            for (int i = 0; i < times; ++i) {
                throttle.admit(key);
                throttle.failed(key);
            }
        };
        for (int i = 0; i < c.held; ++i) fail("10.0.1." + std::to_string(i), 20);
        for (int i = 0; i < c.counting; ++i) fail("10.0.2." + std::to_string(i), LoginThrottle::kFreeFailures - 1);
        for (int i = 0; i < c.held; ++i) EXPECT_GT(throttle.admit("10.0.1." + std::to_string(i)), 60) << i;
        now += c.later;
        const long long newcomer = throttle.admit("10.0.9.9");
        EXPECT_EQ(newcomer == 0, c.newcomer_checked) << newcomer;
        if (!c.newcomer_checked) {
            EXPECT_GE(newcomer, 1);
            // Refused unchecked, its failure leaves no record to be counted on later.
            throttle.failed("10.0.9.9");
            EXPECT_LE(throttle.size(), c.max_keys);
        }
        // One failure more makes a counting key wait, unless its record was forgotten.
        for (int i = 0; i < c.counting; ++i) {
            const std::string key = "10.0.2." + std::to_string(i);
            if (throttle.admit(key) != 0) continue;
            throttle.failed(key);
            EXPECT_EQ(throttle.admit(key) > 0, c.counting_kept) << key;
        }
        // A success frees its key alone.
        if (c.held > 1 && c.counting_kept) {
            throttle.succeeded("10.0.1.0");
            EXPECT_GT(throttle.admit("10.0.1.1"), 0);
        }
    }
}

// Guesses spread over more addresses than the table holds, each address in turn, round after
// round: no address has more than the free failures checked before its wait, and the
// addresses beyond the table's bound have none checked.
TEST(LoginThrottle, ManyAddressesTakingTurnsGetNoMoreGuesses) {
    using mv::loginpages::LoginThrottle;
    const LoginThrottle::Clock::time_point now{std::chrono::hours(1000)};
    LoginThrottle throttle(LoginThrottle::kMaxAddresses, [now] { return now; });
    constexpr int kAddresses = 5000;
    constexpr int kRounds = 8;
    std::vector<int> checked(kAddresses, 0);
    for (int round = 0; round < kRounds; ++round) {
        for (int a = 0; a < kAddresses; ++a) {
            const std::string address = "127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250);
            if (throttle.admit(address) != 0) continue;
            ++checked[a];
            throttle.failed(address);
        }
    }
    int most = 0;
    long long total = 0;
    for (int n : checked) {
        most = std::max(most, n);
        total += n;
    }
    EXPECT_EQ(most, LoginThrottle::kFreeFailures);
    EXPECT_LE(total, static_cast<long long>(LoginThrottle::kMaxAddresses) * LoginThrottle::kFreeFailures);
}

}  // namespace
