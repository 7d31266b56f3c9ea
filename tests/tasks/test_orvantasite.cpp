/*
 * Exercises the orvanta uploads end to end against a local fake site and checks what the site
 * received and what the console showed. The fixture's helper starts a scripted fake, points the
 * orvanta_site setting at it, runs one upload under a console capture and hands back requests,
 * lines and error text for the tests to compare. The legacy upload and the one that reads
 * event.yaml are called directly, with the same setting deciding where they go. Settings and the
 * current folder belong to the whole process, so a test sets the address it needs before its call.
 */
#include "tasks/orvantasite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/tempdir.h"
#include "tasks/fakesites.h"
#include "tasks/webscrape.h"

using namespace mv;
using mvtest::ConsoleCapture;
using mvtest::FakeOrvanta;
using mvtest::FakeRequest;
using mvtest::OrvantaScript;

namespace {

// The accented letter and the apostrophe make the comparison of the uploaded bytes notice a
// re-encoding on the way.
const std::string EVENT_JSON = R"({"format": "1.1", "name": "Open d'été"})";

// What one upload left behind. An empty error means that no SiteError was thrown, whatever the
// console says.
struct Outcome {
    std::vector<FakeRequest> requests;
    std::vector<std::string> console;
    std::optional<std::string> error;
};

class OrvantaTest : public ::testing::Test {
protected:
    mvtest::TempDir dir;
    // Declared after dir because its initializer writes through dir, and members are built in
    // declaration order.
    std::filesystem::path json = dir.write("out/1event.json", EVENT_JSON);

    // Runs one upload against a new fake. Without a file argument the fixture's own json is sent,
    // so a case needs to name a file only when the path itself is being tested.
    Outcome upload(OrvantaScript script, std::string event_pass = "evpass",
                   std::optional<std::string> file = std::nullopt) {
        // The fake ends with this function while the setting keeps its address, so a later call
        // has to set the address again.
        FakeOrvanta site(std::move(script));
        mvtest::set_site_setting("orvanta_site", site.base());
        Outcome o;
        {
            ConsoleCapture console;
            try {
                // Only a SiteError becomes a result; another exception type leaves the helper and
                // fails the test.
                upload_orvanta_idpass(file.value_or(json.string()), "fra.2024.open", event_pass);
            } catch (const SiteError& e) {
                o.error = e.what();
            }
            // Read after the catch and inside the capture's block, so lines printed before a
            // failure are kept too.
            o.console = console.lines();
        }
        o.requests = site.requests();
        return o;
    }
};

// Reduces each request to "METHOD path act", with "-" where there is no act field: the opening GET
// becomes "GET /ev/putevent -" and the login "POST /ev/putevent Connexion". One comparison then
// checks number, order and kind of the requests.
std::vector<std::string> acts(const std::vector<FakeRequest>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.method + " " + r.path + " " + r.field("act").value_or("-"));
    return out;
}

}  // namespace

TEST_F(OrvantaTest, LoginThenUploadInOneSessionShowingTheMessages) {
    OrvantaScript script;
    script.login_results = {"Bienvenue", "Événement fra.2024.open"};
    script.upload_results = {"Fichier reçu"};
    Outcome o = upload(script);
    // The streamed *o.error is evaluated only when the assertion fails, which is when error holds
    // a value.
    ASSERT_FALSE(o.error) << *o.error;
    EXPECT_EQ(acts(o.requests), (std::vector<std::string>{"GET /ev/putevent -", "POST /ev/putevent Connexion",
                                                          "POST /ev/putevent Upload"}));
    const FakeRequest& login = o.requests[1];
    EXPECT_FALSE(login.is_multipart());
    // The comparison is by position, so it fixes the order of the form's fields as well as their
    // names.
    EXPECT_EQ(login.field_names(), (std::vector<std::string>{"event_id", "password", "act"}));
    EXPECT_EQ(login.field("event_id"), "fra.2024.open");
    EXPECT_EQ(login.field("password"), "evpass");
    // The GET is the only exchange before the login, so the client must have kept the session
    // cookie from it. The same check on the upload shows that the session lasts for all three
    // requests.
    EXPECT_EQ(login.cookie(FakeOrvanta::SESSION_COOKIE), FakeOrvanta::SESSION_VALUE);

    const FakeRequest& up = o.requests[2];
    EXPECT_TRUE(up.is_multipart());
    // The file part is not listed among the plain fields; it is looked up in files below.
    EXPECT_EQ(up.field_names(), (std::vector<std::string>{"act"}));
    ASSERT_EQ(up.files.size(), 1u);
    EXPECT_EQ(up.files[0].field, "fileToUpload");
    // The site gets the last part of the path alone: out/1event.json is sent as 1event.json.
    EXPECT_EQ(up.files[0].filename, "1event.json");
    EXPECT_EQ(up.files[0].content, EVENT_JSON);
    EXPECT_EQ(up.cookie(FakeOrvanta::SESSION_COOKIE), FakeOrvanta::SESSION_VALUE);

    EXPECT_EQ(o.console, (std::vector<std::string>{"Bienvenue", "Événement fra.2024.open", "Fichier reçu"}));
}

// The text of a page does not decide success. With status 200, even a refusal message is shown and
// followed by the upload, so each case makes three requests.
TEST_F(OrvantaTest, MessagesAreShownWhateverTheyTell) {
    struct Case {
        const char* name;
        OrvantaScript script;
        std::string event_pass;
        std::vector<std::string> console;
    };
    OrvantaScript silent;
    // Emptied on purpose: a script left as it is answers the login with "Connexion OK", as the
    // third case shows.
    silent.login_results = {};
    OrvantaScript refusal_text;
    refusal_text.login_results = {"Mot de passe incorrect"};
    std::vector<Case> cases = {
        {"no result element after login", silent, "evpass", {"Fichier recu"}},
        {"a refusal in a 200 page", refusal_text, "evpass", {"Mot de passe incorrect", "Fichier recu"}},
        {"empty event_pass", {}, "", {"Connexion OK", "Fichier recu"}},
    };
    for (const auto& c : cases) {
        Outcome o = upload(c.script, c.event_pass);
        EXPECT_FALSE(o.error) << c.name;
        EXPECT_EQ(o.console, c.console) << c.name;
        // Stops here if a request is absent, since the next lines index the second and third.
        ASSERT_EQ(o.requests.size(), 3u) << c.name;
        EXPECT_EQ(o.requests[1].field("password"), c.event_pass) << c.name;
        EXPECT_EQ(o.requests[2].files.size(), 1u) << c.name;
    }
}

// An error status to the login or the upload fails the call after the page's messages are
// shown; a failed login sends no upload.
TEST_F(OrvantaTest, ErrorStatusIsAFailureAfterTheMessages) {
    struct Case {
        const char* name;
        int login_status;
        int upload_status;
        std::vector<std::string> console;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"login 500", 500, 200, {"Erreur interne"}, {"GET /ev/putevent -", "POST /ev/putevent Connexion"}},
        {"login 403", 403, 200, {"Erreur interne"}, {"GET /ev/putevent -", "POST /ev/putevent Connexion"}},
        {"upload 500",
         200,
         500,
         {"Connexion OK", "Erreur interne"},
         {"GET /ev/putevent -", "POST /ev/putevent Connexion", "POST /ev/putevent Upload"}},
        {"upload 404",
         200,
         404,
         {"Connexion OK", "Erreur interne"},
         {"GET /ev/putevent -", "POST /ev/putevent Connexion", "POST /ev/putevent Upload"}},
    };
    for (const auto& c : cases) {
        OrvantaScript script;
        script.login_status = c.login_status;
        script.upload_status = c.upload_status;
        // Only the failing page gets the error text. In the upload cases the login page keeps its
        // usual answer, hence "Connexion OK" before "Erreur interne".
        if (c.login_status != 200) script.login_results = {"Erreur interne"};
        if (c.upload_status != 200) script.upload_results = {"Erreur interne"};
        Outcome o = upload(script);
        ASSERT_TRUE(o.error) << c.name;
        // The first failing step gives the expected number: 403 and 200 look for 403, 200 and 404
        // look for 404.
        const int status = c.login_status != 200 ? c.login_status : c.upload_status;
        EXPECT_NE(o.error->find(std::to_string(status)), std::string::npos) << c.name << ": " << *o.error;
        EXPECT_EQ(o.console, c.console) << c.name;
        EXPECT_EQ(acts(o.requests), c.sent) << c.name;
    }
}

// Exchanges that break without an HTTP status: a connection dropped at each of the three steps,
// and a file that does not exist. The sent list shows how far the call got.
TEST_F(OrvantaTest, FailedExchanges) {
    struct Case {
        const char* name;
        OrvantaScript script;
        bool missing_file;
        bool fails;
        std::vector<std::string> sent;
    };
    OrvantaScript get_drop;
    get_drop.get_drop = true;
    OrvantaScript login_drop;
    login_drop.login_drop = true;
    OrvantaScript upload_drop;
    upload_drop.upload_drop = true;
    std::vector<Case> cases = {
        {"first GET fails: no login is sent", get_drop, false, true, {"GET /ev/putevent -"}},
        {"login fails: no upload", login_drop, false, true, {"GET /ev/putevent -", "POST /ev/putevent Connexion"}},
        {"upload fails",
         upload_drop,
         false,
         true,
         {"GET /ev/putevent -", "POST /ev/putevent Connexion", "POST /ev/putevent Upload"}},
        {"file missing", {}, true, true, {"GET /ev/putevent -", "POST /ev/putevent Connexion"}},
    };
    for (const auto& c : cases) {
        std::optional<std::string> file;
        // The folder exists but the file does not. The expected list holds the GET and the login,
        // so the file is missed only once the login is done.
        if (c.missing_file) file = (dir / "out/none.json").string();
        Outcome o = upload(c.script, "evpass", file);
        EXPECT_EQ(o.error.has_value(), c.fails) << c.name;
        EXPECT_EQ(acts(o.requests), c.sent) << c.name;
        EXPECT_TRUE(std::any_of(o.console.begin(), o.console.end(), [](const std::string& l) {
            return l.starts_with("erreur sur http://127.0.0.1:");
        })) << c.name;
        // The event's password must not reach the console, not even inside an error line.
        for (const auto& l : o.console) EXPECT_EQ(l.find("evpass"), std::string::npos) << c.name;
    }
}

TEST(OrvantaAddress, EndPointsFollowTheSetting) {
    // The trailing slash of the setting must not be doubled when the path is joined to it.
    mvtest::set_site_setting("orvanta_site", "http://127.0.0.1:9/");
    EXPECT_EQ(orvanta_puteveent(), "http://127.0.0.1:9/ev/putevent");
    EXPECT_EQ(orvanta_url(), "http://127.0.0.1:9/qr/qrupload");
    mvtest::set_site_setting("orvanta_site", "");
}

// The service has no default address: an event's password and export are never sent to a
// host the operator did not name.
TEST_F(OrvantaTest, WithoutAnAddressNothingIsSentAndOneLineSaysSo) {
    mvtest::set_site_setting("orvanta_site", "");
    // With a password set, the legacy upload's refusal can only come from the lacking address.
    mvtest::set_site_setting("orvanta_legacy_password", "Ab3dE5gH");
    EXPECT_EQ(orvanta_puteveent(), "");
    EXPECT_EQ(orvanta_url(), "");
    const std::vector<std::string> refused{std::string(ORVANTA_SITE_MISSING)};
    {
        ConsoleCapture console;
        // A lacking address is told on the console and is not an exception, unlike a site that
        // fails.
        EXPECT_NO_THROW(upload_orvanta_idpass(json.string(), "fra.2024.open", "evpass"));
        EXPECT_EQ(console.lines(), refused);
    }
    {
        ConsoleCapture console;
        EXPECT_NO_THROW(upload_orvanta_legacy(json.string()));
        EXPECT_EQ(console.lines(), refused);
    }
    mvtest::set_site_setting("orvanta_legacy_password", "");
}

TEST_F(OrvantaTest, LegacyUploadNeedsItsPasswordSetting) {
    // One fake serves both halves, so the single request counted at the end also proves that the
    // first call sent none.
    FakeOrvanta site;
    mvtest::set_site_setting("orvanta_site", site.base());
    {
        mvtest::set_site_setting("orvanta_legacy_password", "");
        ConsoleCapture console;
        upload_orvanta_legacy(json.string());
        EXPECT_TRUE(console.has_line_starting("orvanta_legacy_password manquant"));
        EXPECT_TRUE(site.requests().empty());
    }
    mvtest::set_site_setting("orvanta_legacy_password", "Ab3dE5gH");
    ConsoleCapture console;
    upload_orvanta_legacy(json.string());
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/qr/qrupload");
    EXPECT_EQ(reqs[0].field_names(), (std::vector<std::string>{"password", "submit"}));
    EXPECT_EQ(reqs[0].field("password"), "Ab3dE5gH");
    EXPECT_EQ(reqs[0].field("submit"), "submit");
    ASSERT_EQ(reqs[0].files.size(), 1u);
    EXPECT_EQ(reqs[0].files[0].field, "fileToUpload");
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"envoi orvanta: " + json.string(), "Fichier recu"}));
    mvtest::set_site_setting("orvanta_legacy_password", "");
}

TEST_F(OrvantaTest, SecureUploadTakesCredentialsFromTheWorkingFolder) {
    struct Case {
        const char* name;
        std::string yaml;
        bool sent;
    };
    std::vector<Case> cases = {
        {"no credentials", "event:\n  name: Open\n  event_id: ''\n  event_pass: ''\n", false},
        {"credentials", "event:\n  name: Open\n  event_id: fra.2024.open\n  event_pass: evpass\n", true},
    };
    auto cwd = std::filesystem::current_path();
    for (const auto& c : cases) {
        mvtest::TempDir work;
        work.write("event.yaml", c.yaml);
        FakeOrvanta site;
        mvtest::set_site_setting("orvanta_site", site.base());
        ConsoleCapture console;
        // upload_orvanta takes the credentials from event.yaml in the current folder, which is why
        // each case moves into its own.
        std::filesystem::current_path(work.path());
        upload_orvanta(json.string());
        // Goes back before work is destroyed at the end of the round, so the process is not left
        // in a deleted folder.
        std::filesystem::current_path(cwd);
        EXPECT_EQ(console.has_line("event_id et event_pass manquant"), !c.sent) << c.name;
        auto reqs = site.requests();
        // Three requests are the GET, the login and the upload; without credentials not even the
        // GET is made.
        EXPECT_EQ(reqs.size(), c.sent ? 3u : 0u) << c.name;
        if (c.sent) {
            EXPECT_EQ(reqs[1].field("event_id"), "fra.2024.open") << c.name;
        }
    }
}
