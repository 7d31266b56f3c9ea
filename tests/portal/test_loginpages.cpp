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
#include "support/filelimit.h"
#include "support/rawhttp.h"
#include "web/revokedtokens.h"
#include "web/webauth.h"

namespace {

using portaltest::Answer;
using portaltest::ConsoleCapture;
using portaltest::PortalServer;

// What the kernel tells of the entries of a folder from now on: each file made, written,
// closed after writing, renamed, removed, or whose times or mode were set.
class FolderWatch {
public:
    // The descriptor is non-blocking so that changes() can read until nothing is left and return;
    // a blocking one would hang the test on the very result it hopes for, an empty list. A failed
    // inotify_init1 stops the || before a watch is added, so errno still belongs to the call that
    // failed.
    explicit FolderWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Opening and reading are not in the mask, so a process that merely reads a session file
        // leaves no trace here. Writing in place, replacing by rename and setting times or mode
        // each leave at least one event.
        constexpr std::uint32_t kinds =
            IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), kinds) < 0)
            throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    }
    ~FolderWatch() { ::close(fd_); }
    // The object owns the descriptor; a copy would close the same number twice, the second time
    // perhaps on a file opened since.
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // The names of the entries changed since the last call, once per change.
    std::vector<std::string> changes() {
        std::vector<std::string> names;
        // The events are read in place through a cast, so the buffer needs the alignment of
        // inotify_event. The kernel puts whole events in it, as many as fit, so no event is split
        // between two reads.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return names;  // EAGAIN: nothing more
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // len is 0 when the event concerns the watched folder itself, a change of its mode
                // for instance, and then there is no name to read.
                names.emplace_back(event->len ? event->name : "<the folder>");
                // Events vary in size: len counts the name with its padding of null bytes, so
                // header plus len lands exactly on the next event.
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

    // The portal helper keeps the cookies it is given, so the next GET belongs to the session that
    // this login filled.
    ASSERT_EQ(portal.post("/login", "username=bob&password=pw-bob").status, 302);
    EXPECT_EQ(portal.get("/login").body, "<form>message=Hello bob</form>\n");
}

TEST(LoginPage, SessionUserIsShownEscaped) {
    PortalServer portal;
    portal.event("users:\n  '<i>eve[!menu]': pw\n");
    // The body is the percent-encoded form of <i>eve[!menu], the same name as the yaml key, so the
    // login succeeds and the name reaches the page.
    ASSERT_EQ(portal.post("/login", "username=%3Ci%3Eeve%5B%21menu%5D&password=pw").status, 302);
    Answer a = portal.get("/login");
    // Of the brackets, just the opening one is encoded, as &#91;. That is enough for the text
    // [!menu] not to stand in the page as written.
    EXPECT_EQ(a.body, "<form>message=Hello &lt;i&gt;eve&#91;!menu]</form>\n");
}

// One row of the table: what the two sources hold, what the browser posts, and whether a login
// must follow. The lines of event_users are pasted under "users:", so they carry their own
// two-space indent.
struct LoginCase {
    const char* label;
    const char* event_users;  // yaml lines of section users, nullptr = none
    std::vector<std::pair<std::string, std::string>> settings_users;
    std::string body;
    bool accepted;
};

// Each row runs on a new portal and is judged from several sides: the reply, its cookie, the
// console, the session record, and whether a protected page then opens.
TEST(Login, StoredPasswordSources) {
    // The event file is asked first and the settings serve when it gives no password: with bob:
    // '?' the posted pw-ini is accepted, with bob: pw-event it is refused. Names are compared in
    // lower case, accents included: %C3%89LODIE is ÉLODIE and finds élodie. Two event keys that
    // fold to one name, Bob and bob, make both passwords refused.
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
        {"posted in capitals, settings", nullptr, {{"carl", "pw-ini"}}, "username=CARL&password=pw-ini", true},
        // User names have one form: the event file's too.
        {"event key with letter case", "  Bob: pw-event\n", {}, "username=bob&password=pw-event", true},
        {"posted in capitals, event file", "  bob: pw-event\n", {}, "username=BOB&password=pw-event", true},
        {"accented capitals", "  élodie: pw-event\n", {}, "username=%C3%89LODIE&password=pw-event", true},
        {"two event users of one form", "  Bob: pw-1\n  bob: pw-2\n", {}, "username=bob&password=pw-2", false},
        {"two event users of one form, the first's", "  Bob: pw-1\n  bob: pw-2\n", {}, "username=Bob&password=pw-1",
         false},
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
        // With login required, /page/home answers 200 to a logged-in browser and redirects to
        // /login otherwise; both branches below rely on that difference.
        portal.login_required(true);
        portal.event(std::string("event:\n  name: E\n") +
                     (c.event_users ? std::string("users:\n") + c.event_users : ""));
        // Users of earlier cases are forgotten (an empty password refuses).
        for (const char* user : {"bob", "carl", "dan"}) portal.settings({{"users", user, ""}});
        // This must follow the blanking above; in the other order the empty passwords would
        // overwrite those of the case.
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
            // A refusal is an ordinary page with status 200 that shows the form again, so the
            // status alone does not tell it from a plain visit; the message, the missing cookie
            // and the session do.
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

// The user is recorded in its one form, whatever the letter case posted: the session (and
// through it the audit lines), the console and the login token.
TEST(Login, SuccessRecordsTheUserInItsOneFormAndLogsNoPassword) {
    PortalServer portal;
    // Three spellings are in play: Carl in the settings, CaRL in the post, and carl expected in
    // whatever is recorded.
    portal.settings({{"users", "Carl", "Tr0ub4dor"}});
    ConsoleCapture console;
    Answer a = portal.post("/login", "username=CaRL&password=Tr0ub4dor");
    ASSERT_EQ(a.status, 302);
    auto cookie = PortalServer::set_cookie(a, "zjeton");
    ASSERT_TRUE(cookie);
    EXPECT_NE(cookie->find("HttpOnly"), std::string::npos);
    // Max-Age is in seconds: 518400 is 6 times 86400, so the browser keeps the login for six days.
    EXPECT_NE(cookie->find("Max-Age=518400"), std::string::npos);
    const mv::Value session = portal.session();
    EXPECT_EQ(session.value("username", ""), "carl");
    EXPECT_EQ(session.value("jeton_zauth", ""), portal.jar["zjeton"]);
    // Decoding with the test's signing key shows that the token was signed with it, and that the
    // name inside is the folded one, not the posted CaRL.
    EXPECT_EQ(mv::jwt_decode_hs256(portal.jar["zjeton"], portaltest::SIGNING_KEY)["username"], "carl");
    EXPECT_TRUE(console.has("carl  auth ok\n")) << console.text();
    EXPECT_FALSE(console.has("Tr0ub4dor")) << console.text();

    // A second capture, so that the lines of the refusal are looked at apart from those of the
    // success. A mistyped password is often close to the real one, so it must stay out of the
    // console too.
    ConsoleCapture refused;
    portal.post("/login", "username=CARL&password=Wr0ngGuess");
    EXPECT_TRUE(refused.has("carl  auth nok\n")) << refused.text();
    EXPECT_FALSE(refused.has("Wr0ngGuess"));
}

TEST(Login, MissingSigningKeyTellsThatLoginsAreNotSetUp) {
    PortalServer portal;
    // The password is right and my_secret is empty, so the signing key is the sole reason left for
    // the refusal.
    portal.settings({{"users", "bob", "pw"}, {"param", "my_secret", ""}});
    const std::string told = "Les connexions arbitre ne sont pas configurées sur ce serveur";
    ConsoleCapture console;
    Answer a = portal.post("/login", "username=bob&password=pw");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(told), std::string::npos) << a.body;
    EXPECT_FALSE(PortalServer::set_cookie(a, "zjeton"));
    EXPECT_TRUE(console.has("bob  auth nok (connexions non configurées)\n")) << console.text();
    EXPECT_FALSE(console.has("auth ok")) << console.text();
    // The plain page carries the same message, so a visitor learns it before typing a password.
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
        // The control for the redirect checked after the logout: without it, a page that was
        // closed all along would pass the test.
        ASSERT_EQ(portal.get("/page/home").status, 200);

        Answer a = portal.request(method, "/logout");
        EXPECT_EQ(a.status, 302);
        EXPECT_EQ(a.location(), "/login");
        auto deletion = PortalServer::set_cookie(a, "zjeton");
        ASSERT_TRUE(deletion);
        // An empty value with Max-Age=0 makes a browser drop the cookie at once; the helper's jar
        // obeys it too, which the count of 0 below confirms.
        EXPECT_NE(deletion->find("zjeton=;"), std::string::npos) << *deletion;
        EXPECT_NE(deletion->find("Max-Age=0"), std::string::npos) << *deletion;

        const mv::Value session = portal.session();
        EXPECT_FALSE(session.contains("username")) << session.dump();
        EXPECT_FALSE(session.contains("jeton_zauth")) << session.dump();
        EXPECT_EQ(portal.jar.count("zjeton"), 0u);
        // The login has to be gone on both sides, cookie and session record, for the page to close
        // again.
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
    // The sessions folder is set before the first request, so the session made by the login
    // already has its file there.
    portal.settings({{"users", "bob", "pw-bob"}, {"general", "sessions_dir", folder.string()}});
    // Flushes before it reads, since the write of a change may still be pending when the reply
    // arrives. The file is named after the session id in the zuuid cookie; at() throws if the
    // browser was not given one.
    const auto file_text = [&] {
        mv::flush_session_files();
        return mv::Value::parse(mvtest::read_file(folder / (portal.jar.at("zuuid") + ".json")));
    };

    ASSERT_EQ(portal.post("/login", "username=bob&password=pw-bob").status, 302);
    const mv::Value logged_in = file_text();
    EXPECT_EQ(logged_in.value("username", ""), "bob") << logged_in.dump();
    EXPECT_EQ(logged_in.value("jeton_zauth", ""), portal.jar.at("zjeton"));
    // The login leaves count at 1. It serves below as the sign that a page's login check reached
    // the file: /page/home must bring it to 2.
    EXPECT_EQ(logged_in.value("count", 0), 1);

    const std::filesystem::path file = folder / (portal.jar.at("zuuid") + ".json");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // The watch starts after file_text() has flushed the login's write; started earlier, it would
    // report that write as if the reads had caused it.
    FolderWatch watch(folder);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(portal.get("/getevent").status, 200) << i;
    // A write put off by the reads would otherwise land after the events are collected, and the
    // check would pass wrongly.
    mv::flush_session_files();
    EXPECT_EQ(watch.changes(), std::vector<std::string>{}) << "reads wrote in the sessions folder";
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Times alone can be set back, and a file replaced by rename has another inode; comparing the
    // inode and the time to the nanosecond covers both ways of saving.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    ASSERT_EQ(portal.get("/page/home").status, 200);
    EXPECT_EQ(file_text().value("count", 0), 2) << "the page's login check is in the file";
    // Also the proof that the watch works: the empty list after the hundred reads means something
    // only if a real write is reported.
    EXPECT_FALSE(watch.changes().empty()) << "the change was written";

    ASSERT_EQ(portal.get("/logout").status, 302);
    const mv::Value logged_out = file_text();
    EXPECT_FALSE(logged_out.contains("username")) << logged_out.dump();
    EXPECT_FALSE(logged_out.contains("jeton_zauth")) << logged_out.dump();
    // The session outlives the logout: the record keeps its id and loses just the user and the
    // token.
    EXPECT_EQ(logged_out.value("sid", ""), portal.jar.at("zuuid"));
}

TEST(Logout, BrowserNeverLoggedIn) {
    PortalServer portal;
    Answer a = portal.post("/logout", "");
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.location(), "/login");
    // The deletion cookie is sent even when there is no login to end, so a logout can be repeated
    // without an error.
    EXPECT_TRUE(PortalServer::set_cookie(a, "zjeton"));
}

// The revocations of this process forgotten when a test ends, however it ends.
struct ForgetRevocations {
    // Revocations belong to the process, not to a portal, so they would reach the following tests.
    // A failed ASSERT returns from the test body, and a destructor still runs then.
    ~ForgetRevocations() { mv::revokedtokens::reset(); }
};

// Wall-clock time in whole seconds since the Unix epoch, rounded down.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A logout whose revocation the disk refuses is not told a success: the browser keeps its
// cookie and reads why; the token is refused meanwhile; a new logout writes it, and the
// restart then refuses it too.
TEST(Logout, NotKeptOnTheDiskIsNotToldSuccess) {
    // Declared before the portal and so destroyed after it: the revocations are cleared once the
    // server is gone.
    const ForgetRevocations forget;
    PortalServer portal;
    portal.login_required(true);
    portal.settings({{"users", "arb", "pw-arb"}});
    const std::filesystem::path folder = portal.root / "sessions";
    std::filesystem::create_directory(folder);
    // Stands for a new process: the revocations in memory are dropped, then the folder is read
    // again, so what is refused afterwards was on the disk. The default max_age of the cookie is
    // passed along, and the result tells whether the folder could be used.
    const auto restart = [&] {
        mv::revokedtokens::reset();
        return mv::revokedtokens::keep_in(folder, now_seconds(), mv::http::Cookie{}.max_age);
    };
    // This first call has to come before the login: it sets the folder up, and the file whose size
    // is measured below must exist by then.
    ASSERT_TRUE(restart());
    ASSERT_EQ(portal.post("/login", "username=arb&password=pw-arb").status, 302);
    // A copy, because the successful logout removes the cookie from the jar and the token is
    // needed once more after the restart.
    const std::string token = portal.jar.at("zjeton");
    {
        ConsoleCapture console;
        // The limit equals the present size of the file, so appending even one byte fails, just as
        // on a full disk. It holds for this block alone.
        mvtest::FileSizeLimit full(std::filesystem::file_size(folder / std::string(mv::revokedtokens::kFileName)));
        Answer refused = portal.get("/logout");
        EXPECT_EQ(refused.status, 500);
        EXPECT_NE(refused.body.find("Déconnexion non enregistrée"), std::string::npos) << refused.body;
        EXPECT_NE(refused.body.find("déconnectez-vous à nouveau"), std::string::npos) << refused.body;
        EXPECT_FALSE(PortalServer::set_cookie(refused, "zjeton")) << "the cookie is kept for a new logout";
        EXPECT_TRUE(console.has("!!!!ERROR: déconnexion non écrite")) << console.text();
    }
    EXPECT_EQ(portal.jar.at("zjeton"), token);
    // The file has no record of the revocation yet; the refusal comes from memory.
    EXPECT_EQ(portal.get("/page/home").location(), "/login") << "refused meanwhile";

    Answer again = portal.get("/logout");
    EXPECT_EQ(again.status, 302);
    EXPECT_EQ(again.location(), "/login");
    EXPECT_TRUE(PortalServer::set_cookie(again, "zjeton"));
    ASSERT_TRUE(restart());
    // The token is sent by hand, without the jar and its session cookie. Memory was emptied by the
    // restart, so the refusal can only come from what the second logout wrote.
    EXPECT_EQ(mvtest::http_once(portal.port, "GET", "/page/home", "Cookie: zjeton=" + token + "\r\n").location(),
              "/login");
}

// The value of cookie `name` set by `answer`.
std::string cookie_value(const Answer& answer, const std::string& name) {
    const std::string set = answer.set_cookie(name).value_or("");
    const std::size_t start = set.find('=') + 1;
    return set.substr(start, set.find(';') - start);
}

// One account logging in and out ten thousand times ends its own sessions, never another
// account's: the arbiter's sessions opened before stay open, and each refusal's console line
// says its true cause.
TEST(Logout, TenThousandOfOneAccountLeaveTheOthersLoggedIn) {
    const ForgetRevocations forget;
    PortalServer portal;
    portal.login_required(true);
    portal.settings({{"users", "arb", "pw-arb"}, {"users", "mal", "pw-mal"}});
    // A raw request for a kept connection, where Content-Length must be exact or the next request
    // would start in the wrong place. For arb the body is username=arb&password=pw-arb, 28 bytes.
    const auto login = [](const std::string& user) {
        const std::string body = "username=" + user + "&password=pw-" + user;
        return "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto logout = [](const std::string& token) {
        return "GET /logout HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zjeton=" + token + "\r\n\r\n";
    };
    mvtest::KeptConnection arbiter(portal.port, "127.0.6.1");
    // Two sessions of the same account: kept is never logged out, left is logged out once the
    // flood is over. Together they show that the flood neither closes the one nor hinders the
    // revocation of the other.
    const std::string kept = cookie_value(arbiter.exchange(login("arb")), "zjeton");
    const std::string left = cookie_value(arbiter.exchange(login("arb")), "zjeton");

    mvtest::KeptConnection mallory(portal.port, "127.0.6.2");
    // Opened before the flood and not logged out by anyone; it ends because its own account has
    // made too many logouts.
    const std::string first = cookie_value(mallory.exchange(login("mal")), "zjeton");
    std::string last;
    for (int i = 0; i < 10000; ++i) {
        const Answer in = mallory.exchange(login("mal"));
        ASSERT_EQ(in.status, 302) << i;
        // After the loop this is the token of the final round, which was logged out like those
        // before it.
        last = cookie_value(in, "zjeton");
        ASSERT_EQ(mallory.exchange(logout(last)).status, 302) << i;
    }
    ASSERT_EQ(arbiter.exchange(logout(left)).status, 302);

    const std::string flood = "!!!!ERROR:webauth:55 token ended by more than " +
                              std::to_string(mv::revokedtokens::kPerAccount) + " logouts of its own account";
    // The token members are references to the strings above, which outlive the array.
    const struct {
        const char* what;
        const std::string& token;
        std::vector<std::string> lines;  // none: served; else one of them
    } cases[] = {
        {"the arbiter's session opened before the flood", kept, {}},
        {"the arbiter's other session, logged out after the flood", left,
         {"!!!!ERROR:webauth:55 token revoked at logout"}},
        {"the flooding account's first session, never logged out", first, {flood}},
        {"the flooding account's last session, logged out", last,
         {flood, "!!!!ERROR:webauth:55 token revoked at logout"}},
    };
    // The two connections above took the endings 1 and 2; the four cases take 3 to 6, so each
    // browser comes from a loopback address of its own.
    int from = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleCapture console;
        mvtest::KeptConnection browser(portal.port, "127.0.6." + std::to_string(from++));
        const Answer page =
            browser.exchange("GET /page/home HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zjeton=" + c.token + "\r\n\r\n");
        if (c.lines.empty()) {
            EXPECT_EQ(page.status, 200);
            EXPECT_FALSE(console.has("webauth:55")) << console.text();
        } else {
            EXPECT_EQ(page.location(), "/login");
            // Both causes are true of the flooding account's last token, so either line is
            // accepted for it; the other refused tokens have one line each.
            EXPECT_TRUE(std::any_of(c.lines.begin(), c.lines.end(),
                                    [&](const std::string& line) { return console.has_line(line); }))
                << console.text();
        }
    }
}

// The pair abc and abcabc would fool a comparison that starts again at the beginning of the
// shorter text. The accented pairs show that é and e are different.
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
        // Two empty texts are the same here, so it is not this function that refuses an empty
        // stored password: the login has to do that before or besides calling it.
        EXPECT_EQ(mv::loginpages::same_secret(c.stored, c.posted), c.same);
    }
}

using mv::loginpages::GuessBudgets;
using Budget = GuessBudgets::Budget;

// The figure the login page states: at most kBurst wrong passwords at once for an account from
// devices it does not know, then one every kRefill, and no address is looked at. The clock is
// the test's.
TEST(GuessBudgets, AnAccountIsHeldToItsFigure) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        GuessBudgets::Clock::duration every, during;
    } cases[] = {
        {"a guess a second for three hours", 1s, 3h},
        {"a guess every 30 s for a day", 30s, 24h},
        {"a guess every 5 minutes, slower than the budget grows", 5min, 24h},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuessBudgets::Clock::time_point now{std::chrono::hours(1000)};
        // The clock reads now by reference, so moving the variable moves the time of the budgets,
        // and hours pass without any waiting.
        GuessBudgets budgets([&now] { return now; });
        long long attempts = 0, checked = 0;
        // passed and now advance in the loop header, so a refused attempt that ends in continue
        // still takes its time. The first attempt is at 0: three hours at one a second make 10800
        // attempts.
        for (auto passed = GuessBudgets::Clock::duration{}; passed < c.during; passed += c.every, now += c.every) {
            ++attempts;
            const auto admitted = budgets.admit("arb", std::nullopt);
            // A refused attempt is not reported to failed(), since no password was checked. The
            // wait told is at least a second and at most one kRefill, the time in which the next
            // guess comes.
            if (admitted.budget == Budget::none) {
                ASSERT_GE(admitted.wait_seconds, 1);
                ASSERT_LE(admitted.wait_seconds, std::chrono::duration_cast<std::chrono::seconds>(GuessBudgets::kRefill).count());
                continue;
            }
            EXPECT_EQ(admitted.budget, Budget::account);
            ++checked;
            budgets.failed("arb", std::nullopt, admitted.budget);
        }
        // Dividing two durations gives a whole number, the refills that fit in the period. Were
        // kBurst 5 and kRefill 2 minutes, three hours would allow 5 + 90 = 95.
        const long long most = GuessBudgets::kBurst + c.during / GuessBudgets::kRefill;
        EXPECT_LE(checked, most);
        // The budget is a figure, not a wall: those who wait get their guesses.
        EXPECT_GE(checked, std::min(attempts, most - 1));
    }
}

// A known device spends its own budget while it has a guess, then the account's; a success
// gives it its own back. Each device has its own, and the account's other users none of them.
TEST(GuessBudgets, AKnownDeviceSpendsItsOwnBudgetFirst) {
    GuessBudgets::Clock::time_point now{std::chrono::hours(1000)};
    GuessBudgets budgets([&now] { return now; });
    // Makes kBurst wrong guesses and checks which budget admits each. The budget that admit()
    // names is handed back to failed(), so the guess is charged where it was admitted.
    const auto spend = [&](const std::optional<std::string>& device, Budget expected) {
        for (int i = 0; i < GuessBudgets::kBurst; ++i) {
            const auto admitted = budgets.admit("arb", device);
            ASSERT_EQ(admitted.budget, expected) << i;
            budgets.failed("arb", device, admitted.budget);
        }
    };
    spend(std::nullopt, Budget::account);
    EXPECT_EQ(budgets.admit("arb", std::nullopt).budget, Budget::none);
    EXPECT_EQ(budgets.admit("other", std::nullopt).budget, Budget::account) << "another account keeps its own";
    // The account's budget is already empty here, so the phone can only be living on its own.
    spend("phone", Budget::device);
    EXPECT_EQ(budgets.admit("arb", std::string("phone")).budget, Budget::none) << "both spent";
    EXPECT_EQ(budgets.admit("arb", std::string("laptop")).budget, Budget::device);
    budgets.succeeded("arb", std::string("phone"));
    EXPECT_EQ(budgets.admit("arb", std::string("phone")).budget, Budget::device);
    EXPECT_EQ(budgets.admit("arb", std::nullopt).budget, Budget::none) << "a success gives no unknown device anything";
    now += GuessBudgets::kRefill;
    EXPECT_EQ(budgets.admit("arb", std::nullopt).budget, Budget::account) << "one guess more after kRefill";
}

// Records go only once their budgets are whole again: a full table refuses a new account
// rather than forget another's guesses, and a device without room spends the account's budget.
TEST(GuessBudgets, FullTablesForgetNoGuess) {
    GuessBudgets::Clock::time_point now{std::chrono::hours(1000)};
    // The second argument limits the table to four accounts, which the loop below fills with one
    // wrong guess each.
    GuessBudgets budgets([&now] { return now; }, 4);
    for (int a = 0; a < 4; ++a) {
        const std::string account = "a" + std::to_string(a);
        budgets.failed(account, std::nullopt, budgets.admit(account, std::nullopt).budget);
    }
    // The newcomer has made no guess at all; it is refused for want of room. The size checked next
    // shows that the refusal left no record either.
    EXPECT_EQ(budgets.admit("newcomer", std::nullopt).budget, Budget::none);
    EXPECT_EQ(budgets.size(), 4u);
    // Starts at 1 because a0 already has one wrong guess: with these, exactly kBurst. Had the
    // first been forgotten, one more would be admitted below.
    for (int i = 1; i < GuessBudgets::kBurst; ++i)
        budgets.failed("a0", std::nullopt, budgets.admit("a0", std::nullopt).budget);
    EXPECT_EQ(budgets.admit("a0", std::nullopt).budget, Budget::none) << "a0's first guess was kept";
    // A budget wholly spent needs kBurst refills to be whole, so after this time even a0's record
    // may go.
    now += GuessBudgets::kBurst * GuessBudgets::kRefill;
    EXPECT_EQ(budgets.admit("newcomer", std::nullopt).budget, Budget::account) << "room once whole again";

    for (std::size_t d = 0; d < GuessBudgets::kMaxDevices; ++d) {
        const std::string device = "device" + std::to_string(d);
        const auto admitted = budgets.admit("dev", device);
        ASSERT_EQ(admitted.budget, Budget::device);
        budgets.failed("dev", device, admitted.budget);
    }
    // All places for devices are taken by records with a guess missing, so this one is treated
    // like an unknown device.
    EXPECT_EQ(budgets.admit("dev", std::string("one more")).budget, Budget::account);
    budgets.failed("dev", std::string("one more"), Budget::account);
    // Each device had one wrong guess, so a single refill makes its budget whole and its place can
    // be given away.
    now += GuessBudgets::kRefill;
    EXPECT_EQ(budgets.admit("dev", std::string("one more")).budget, Budget::device);
}

// While an account's budget is spent it has one live code: made once, refused to another
// account and after its life, and spent by the login that gives it.
TEST(GuessBudgets, ACodeIsMadeOnceLivesItsWhileAndIsSpentByItsLogin) {
    GuessBudgets::Clock::time_point now{std::chrono::hours(1000)};
    GuessBudgets budgets([&now] { return now; });
    const auto code = budgets.new_code("arb");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->digits.size(), GuessBudgets::kCodeDigits);
    EXPECT_EQ(code->digits.find_first_not_of("0123456789"), std::string::npos) << code->digits;
    EXPECT_EQ(code->until, now + GuessBudgets::kCodeLife);
    EXPECT_FALSE(budgets.new_code("arb")) << "one live code at a time";
    std::string wrong = code->digits;
    // Changes the last digit to one that surely differs, whatever the code: 0 becomes 1, any other
    // digit becomes 0.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    // A wrong digit, one digit short, one too many, and nothing at all. The code is still taken
    // afterwards, so wrong tries do not use it up.
    for (const std::string& refused : {wrong, code->digits.substr(1), code->digits + "0", std::string()})
        EXPECT_FALSE(budgets.take_code("arb", refused)) << refused;
    EXPECT_FALSE(budgets.take_code("other", code->digits));
    EXPECT_TRUE(budgets.take_code("arb", code->digits));
    EXPECT_FALSE(budgets.take_code("arb", code->digits)) << "spent";

    const auto next = budgets.new_code("arb");
    ASSERT_TRUE(next);
    // Moves the clock exactly to the code's until: at that instant the code is already refused, so
    // its life does not include its end.
    now += GuessBudgets::kCodeLife;
    EXPECT_FALSE(budgets.take_code("arb", next->digits)) << "past its life";
    EXPECT_TRUE(budgets.new_code("arb")) << "a new one once the last ended";
}

}  // namespace
