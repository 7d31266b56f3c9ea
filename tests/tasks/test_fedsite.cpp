#include "tasks/fedsite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "eventdb/eventfile.h"
#include "support/tempdir.h"
#include "tasks/fakesites.h"
#include "tasks/webscrape.h"
#include "tools/pairingfixture/pairingfixture.h"

using namespace mv;
using mvtest::ConsoleCapture;
using mvtest::FakeFedSite;
using mvtest::FakeRequest;
using mvtest::FedScript;

namespace {

// The length is given because the literal contains a NUL: without it the string would end after
// the 15 characters of "Standard Jet DB". The NUL and the bytes above 0x7f show whether the upload
// keeps binary content intact.
const std::string PAIRING_BYTES("Standard Jet DB\0\x01\x02\xfe\xff", 20);

// What one visit left behind, held by value so that it outlives the fake site. error is empty when
// no SiteError was thrown, and step is the last step entered, whether or not the visit failed.
struct Outcome {
    std::vector<FakeRequest> requests;
    std::vector<std::string> console;
    std::string step;
    std::optional<std::string> error;
    bool shown_after = false;
};

class FedSiteTest : public ::testing::Test {
protected:
    mvtest::TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::filesystem::path pairing = dir.write("open A.zedu", PAIRING_BYTES);

    // By default the number and password are ones the fake site accepts, and the file is the
    // fixture's own. A test replaces site or file to aim the visit at a dead address or a missing
    // file; the fake site still runs then, to show which requests reached it.
    Outcome visit(FedScript script, bool f_visible, std::string nohom = "12345", std::string pwd = "s3cret",
                  std::optional<std::string> site = std::nullopt, std::optional<std::string> file = std::nullopt) {
        FakeFedSite fed(std::move(script));
        // Written on every visit, because each fake site has its own port and an earlier address
        // would lead to a server that has gone.
        mvtest::set_site_setting("ffe_site", site.value_or(fed.base()));
        Outcome o;
        SObject step;
        {
            // The capture covers the visit alone. Only SiteError is caught; any other exception
            // leaves visit() and fails the test.
            ConsoleCapture console;
            try {
                envoi_tournoi(nohom, pwd, file.value_or(pairing.string()), f_visible, step);
            } catch (const SiteError& e) {
                o.error = e.what();
            }
            o.console = console.lines();
        }
        o.requests = fed.requests();
        // The step was passed by reference, so it can still be read after an exception and tells
        // where the visit stopped.
        o.step = step_text(step);
        o.shown_after = fed.shown();
        return o;
    }
};

// Turns each request into text such as "POST /MonTournoi.aspx", without its query, so that a whole
// visit can be compared as one ordered list.
std::vector<std::string> paths(const std::vector<FakeRequest>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.method + " " + r.path);
    return out;
}

// The upload and the display change are both POSTs to the same page, so only __EVENTTARGET tells
// them apart. The pointer refers into the list passed in and is good only while that list lives;
// nullptr means no such postback was sent.
const FakeRequest* display_postback(const std::vector<FakeRequest>& reqs) {
    for (const auto& r : reqs)
        if (r.method == "POST" && r.field("__EVENTTARGET") == std::string(VISIBILITY_EVENT)) return &r;
    return nullptr;
}

}  // namespace

TEST_F(FedSiteTest, FullVisitSendsTheWebFormsFieldsInOrder) {
    FedScript script;
    // The site already shows the tournament and showing is what is asked, so no display postback
    // follows and the visit ends after four requests.
    script.shown = true;
    Outcome o = visit(script, true);
    ASSERT_FALSE(o.error) << *o.error;
    EXPECT_EQ(paths(o.requests), (std::vector<std::string>{"GET /", "POST /Default.aspx", "GET /MonTournoi.aspx",
                                                           "POST /MonTournoi.aspx"}));

    const FakeRequest& login = o.requests[1];
    EXPECT_FALSE(login.is_multipart());
    // The order is compared as well as the names. The pair ending in .x and .y is what a browser
    // sends when an image button is clicked.
    EXPECT_EQ(login.field_names(),
              (std::vector<std::string>{"__VIEWSTATE", "__VIEWSTATEGENERATOR", "__EVENTVALIDATION", "ctl00$TextLogin",
                                        "ctl00$TextPassword", "ctl00$CmdLogin.x", "ctl00$CmdLogin.y"}));
    // The slash, plus and equals signs test the encoding: a plus sent unescaped in a URL-encoded
    // body would be read back as a space.
    EXPECT_EQ(login.field("__VIEWSTATE"), "vs-root/+=");
    EXPECT_EQ(login.field("__VIEWSTATEGENERATOR"), "gen-root");
    EXPECT_EQ(login.field("__EVENTVALIDATION"), "ev-root");
    EXPECT_EQ(login.field("ctl00$TextLogin"), "12345");
    EXPECT_EQ(login.field("ctl00$TextPassword"), "s3cret");
    EXPECT_EQ(login.field("ctl00$CmdLogin.x"), "3");
    EXPECT_EQ(login.field("ctl00$CmdLogin.y"), "3");

    // The upload carries the fields of the page reached after the login, and its cookie.
    const FakeRequest& upload = o.requests[3];
    EXPECT_TRUE(upload.is_multipart());
    EXPECT_EQ(upload.cookie(FakeFedSite::SESSION_COOKIE), FakeFedSite::SESSION_VALUE);
    EXPECT_EQ(upload.field_names(),
              (std::vector<std::string>{"__VIEWSTATE", "__VIEWSTATEGENERATOR", "__EVENTVALIDATION", "__EVENTTARGET",
                                        "__EVENTARGUMENT"}));
    EXPECT_EQ(upload.field("__VIEWSTATE"), "vs-login/+=");
    EXPECT_EQ(upload.field("__EVENTVALIDATION"), "ev-login");
    EXPECT_EQ(upload.field("__EVENTTARGET"), "ctl00$ContentPlaceHolderMain$CmdUploadZedu");
    // field() gives an empty optional for an absent field, so this demands a field that is present
    // and empty.
    EXPECT_EQ(upload.field("__EVENTARGUMENT"), "");
    ASSERT_EQ(upload.files.size(), 1u);
    EXPECT_EQ(upload.files[0].field, "ctl00$ContentPlaceHolderMain$UploadZedu");
    EXPECT_EQ(upload.files[0].filename, "open A.zedu");
    EXPECT_EQ(upload.files[0].content, PAIRING_BYTES);

    // The step is entered even though no postback was needed, so it is also the step reported
    // after a complete visit.
    EXPECT_EQ(o.step, "activation affichage");
    EXPECT_EQ(o.console, (std::vector<std::string>{"envoi ffe: " + pairing.string()}));
}

// The site's state is read from the switch label, which names the action on offer: "Désactiver"
// means shown now, "Activer" means hidden. A postback goes out only if that state is not the
// wanted one, because pressing the switch when they agree would reverse it.
TEST_F(FedSiteTest, DisplayPostbackOnlyWhenTheSiteStateDiffers) {
    struct Case {
        const char* name;
        bool site_shown;
        std::optional<std::string> label;
        bool f_visible;
        bool postback;
    };
    // The later rows replace the label to check that letter case is ignored, accented capitals
    // included, that an HTML entity is decoded first and that text after the word does no harm.
    std::vector<Case> cases = {
        {"shown, wanted shown", true, std::nullopt, true, false},
        {"shown, wanted hidden", true, std::nullopt, false, true},
        {"hidden, wanted shown", false, std::nullopt, true, true},
        {"hidden, wanted hidden", false, std::nullopt, false, false},
        {"capitals with accent", true, "DÉSACTIVER", true, false},
        {"capitals with accent, wanted hidden", true, "D&Eacute;SACTIVER l'affichage", false, true},
        {"mixed case activer", false, "AcTiVeR", false, false},
        {"mixed case activer, wanted shown", false, "AcTiVeR", true, true},
    };
    for (const auto& c : cases) {
        FedScript script;
        script.shown = c.site_shown;
        script.label = c.label;
        Outcome o = visit(script, c.f_visible);
        ASSERT_FALSE(o.error) << c.name << ": " << *o.error;
        const FakeRequest* post = display_postback(o.requests);
        EXPECT_EQ(post != nullptr, c.postback) << c.name;
        // The four requests of every visit are root page, login, tournament page and upload; the
        // display postback is the fifth.
        EXPECT_EQ(o.requests.size(), c.postback ? 5u : 4u) << c.name;
        if (post) {
            EXPECT_FALSE(post->is_multipart()) << c.name;
            EXPECT_EQ(post->path, "/MonTournoi.aspx") << c.name;
            // The postback must carry the fields of the page that answered the upload, not those
            // of the page reached after the login.
            EXPECT_EQ(post->field("__VIEWSTATE"), "vs-upload/+=") << c.name;
            EXPECT_EQ(post->field("__EVENTVALIDATION"), "ev-upload") << c.name;
            EXPECT_EQ(post->field("__EVENTARGUMENT"), "") << c.name;
            EXPECT_EQ(o.shown_after, c.f_visible) << c.name;
        }
        EXPECT_EQ(o.step, "activation affichage") << c.name;
    }
}

TEST_F(FedSiteTest, UnknownLabelLeavesTheDisplayAlone) {
    FedScript script;
    script.label = "  Désactiver";  // leading blanks: neither word begins it
    // Hidden is asked for so that a wrong reading would show. If the blanks were trimmed, the
    // label would mean "shown now" and a postback would follow; left unread, it costs a console
    // line and no error.
    Outcome o = visit(script, false);
    EXPECT_FALSE(o.error);
    EXPECT_EQ(display_postback(o.requests), nullptr);
    EXPECT_TRUE(std::any_of(o.console.begin(), o.console.end(),
                            [](const std::string& l) { return l.starts_with("affichage inchangé"); }));
}

TEST_F(FedSiteTest, EachFailureNamesItsStep) {
    // The values below are given by position, so the order of these fields matters. sent is the
    // exact list of requests the site must have received, which also proves that nothing was sent
    // after the failure.
    struct Case {
        const char* name;
        FedScript script;
        bool unreachable = false;
        bool missing_file = false;
        std::string step;
        std::string line;  // a console line that must start so
        std::vector<std::string> sent;
    };
    FedScript root_drop;
    root_drop.root_drop = true;
    FedScript no_validation;
    no_validation.root_without_validation = true;
    FedScript login_drop;
    login_drop.login_drop = true;
    FedScript upload_drop;
    upload_drop.upload_drop = true;
    FedScript no_switch;
    no_switch.upload_without_switch = true;
    FedScript display_drop;
    display_drop.display_drop = true;  // hidden site, wanted shown
    FedScript refused;
    // visit() sends "s3cret", so this site refuses it. A refused login is not an error by itself:
    // no redirect to the tournament page comes, the upload is posted all the same, and the visit
    // fails only when the answer has no display switch.
    refused.pwd = "other";
    std::vector<Case> cases = {
        {"site unreachable", {}, true, false, "authentification", "erreur sur http://127.0.0.1:", {}},
        {"root dropped", root_drop, false, false, "authentification", "erreur sur http://127.0.0.1:", {"GET /"}},
        {"root without __EVENTVALIDATION",
         no_validation,
         false,
         false,
         "authentification",
         "erreur lecture __EVENTVALIDATION: ",
         {"GET /"}},
        {"login dropped",
         login_drop,
         false,
         false,
         "authentification",
         "erreur sur http://127.0.0.1:",
         {"GET /", "POST /Default.aspx"}},
        {"upload dropped",
         upload_drop,
         false,
         false,
         "chargement de la boule zedu",
         "erreur sur http://127.0.0.1:",
         {"GET /", "POST /Default.aspx", "GET /MonTournoi.aspx", "POST /MonTournoi.aspx"}},
        {"no display switch",
         no_switch,
         false,
         false,
         "chargement de la boule zedu",
         "erreur lecture id ctl00_ContentPlaceHolderMain_CmdAfficherTournoi: ",
         {"GET /", "POST /Default.aspx", "GET /MonTournoi.aspx", "POST /MonTournoi.aspx"}},
        {"refused login",
         refused,
         false,
         false,
         "chargement de la boule zedu",
         "erreur lecture id ctl00_ContentPlaceHolderMain_CmdAfficherTournoi: ",
         {"GET /", "POST /Default.aspx", "POST /MonTournoi.aspx"}},
        {"missing pairing file",
         {},
         false,
         true,
         "chargement de la boule zedu",
         "erreur sur http://127.0.0.1:",
         {"GET /", "POST /Default.aspx", "GET /MonTournoi.aspx"}},
        {"display postback dropped",
         display_drop,
         false,
         false,
         "activation affichage",
         "erreur sur http://127.0.0.1:",
         {"GET /", "POST /Default.aspx", "GET /MonTournoi.aspx", "POST /MonTournoi.aspx", "POST /MonTournoi.aspx"}},
    };
    for (const auto& c : cases) {
        std::optional<std::string> site;
        // Nothing accepts connections at this address, so the fake site, which is still running,
        // must have received no request at all.
        if (c.unreachable) site = mvtest::refused_base();
        std::optional<std::string> file;
        // The file is opened only when its turn comes: root page, login and tournament page have
        // been fetched by then, and no upload is posted.
        if (c.missing_file) file = (dir / "gone.zedu").string();
        // Showing is asked of a site that is hidden, so every visit that gets past the upload has
        // to try the display postback. The case that drops it needs this.
        Outcome o = visit(c.script, true, "12345", "s3cret", site, file);
        EXPECT_TRUE(o.error) << c.name;
        EXPECT_EQ(o.step, c.step) << c.name;
        EXPECT_TRUE(std::any_of(o.console.begin(), o.console.end(), [&](const std::string& l) {
            return l.starts_with(c.line);
        })) << c.name;
        EXPECT_EQ(paths(o.requests), c.sent) << c.name;
        // Failure messages quote addresses and page details, so each case also checks that the
        // password is in none of the lines.
        for (const auto& l : o.console) EXPECT_EQ(l.find("s3cret"), std::string::npos) << c.name;
    }
}

// A login or an upload that the site answers with an error status is a failed step, even
// when its page carries the fields the next step needs.
TEST_F(FedSiteTest, ErrorStatusToTheLoginOrTheUploadEndsTheVisit) {
    struct Case {
        const char* name;
        int login_status;
        int upload_status;
        std::string step;
        std::vector<std::string> sent;
    };
    // Shared by both upload cases: the failing upload is itself received, and the display postback
    // that would come fifth is absent.
    const std::vector<std::string> to_upload = {"GET /", "POST /Default.aspx", "GET /MonTournoi.aspx",
                                                "POST /MonTournoi.aspx"};
    const std::vector<Case> cases = {
        {"login 500", 500, 200, "authentification", {"GET /", "POST /Default.aspx"}},
        {"login 403", 403, 200, "authentification", {"GET /", "POST /Default.aspx"}},
        {"upload 500", 200, 500, "chargement de la boule zedu", to_upload},
        {"upload 404", 200, 404, "chargement de la boule zedu", to_upload},
    };
    for (const auto& c : cases) {
        FedScript script;  // hidden, wanted shown: a display postback would follow a success
        script.login_status = c.login_status;
        script.upload_status = c.upload_status;
        Outcome o = visit(script, true);
        // Fatal on purpose, since the next check reads the error text.
        ASSERT_TRUE(o.error) << c.name;
        // Looks for whichever of the two statuses is not 200, so the "login 403" row wants 403 in
        // the message and the "upload 404" row wants 404.
        EXPECT_NE(o.error->find(std::to_string(c.login_status == 200 ? c.upload_status : c.login_status)),
                  std::string::npos)
            << c.name << ": " << *o.error;
        EXPECT_EQ(o.step, c.step) << c.name;
        EXPECT_EQ(paths(o.requests), c.sent) << c.name;
        EXPECT_FALSE(o.shown_after) << c.name;
    }
}

// Fields are kept from page to page. One missing on the root page ends the visit, as there is no
// earlier value, but one missing later is reported on the console and the last known value is
// sent.
TEST_F(FedSiteTest, FieldMissingAfterLoginSendsTheEarlierValue) {
    FedScript script;
    script.login_without_validation = true;
    script.shown = true;
    Outcome o = visit(script, true);
    ASSERT_FALSE(o.error);
    EXPECT_TRUE(std::any_of(o.console.begin(), o.console.end(),
                            [](const std::string& l) { return l.starts_with("erreur lecture __EVENTVALIDATION: "); }));
    const FakeRequest& upload = o.requests.at(3);
    // The upload mixes two pages: __VIEWSTATE was found on the page after the login and is new,
    // while __EVENTVALIDATION still comes from the root page.
    EXPECT_EQ(upload.field("__VIEWSTATE"), "vs-login/+=");
    EXPECT_EQ(upload.field("__EVENTVALIDATION"), "ev-root");
}

// After an upload a missing switch is an error, because the state cannot be decided. After the
// postback the change has already been made, so the same message is printed and the visit still
// succeeds.
TEST_F(FedSiteTest, SwitchMissingAfterThePostbackCostsOnlyALine) {
    FedScript script;
    script.display_without_switch = true;
    Outcome o = visit(script, true);
    EXPECT_FALSE(o.error);
    EXPECT_TRUE(o.shown_after);
    EXPECT_TRUE(o.console.back().starts_with("erreur lecture id ctl00_ContentPlaceHolderMain_CmdAfficherTournoi: "));
}

// Empty values must not make the fields vanish from the form. The outcome of the visit is not
// checked, as this site expects another password; only the login request matters.
TEST_F(FedSiteTest, EmptyLoginFieldsAreSentEmpty) {
    FedScript script;
    Outcome o = visit(script, false, "", "");
    const FakeRequest& login = o.requests.at(1);
    EXPECT_EQ(login.field("ctl00$TextLogin"), "");
    EXPECT_EQ(login.field("ctl00$TextPassword"), "");
}

// The slash at the end of the setting is dropped, so a path such as "/Default.aspx" can follow the
// address without doubling it.
TEST(FedSiteAddress, DefaultIsHttpsAndSettingWins) {
    EXPECT_TRUE(std::string(ADMIN_FFE_URL).starts_with("https://"));
    mvtest::set_site_setting("ffe_site", "http://127.0.0.1:9/");
    EXPECT_EQ(admin_ffe_url(), "http://127.0.0.1:9");
}

// "X", "?", "-" and an empty text are refused only as the whole password: "Xyz" and "?a" pass, and
// so does a small "x". A leading "-" or "_" refuses whatever follows it, while "a-b" passes
// because its dash is inside.
TEST(UsablePassword, RefusedAndAcceptedForms) {
    struct Case {
        const char* pwd;
        bool usable;
    };
    for (const auto& c : std::vector<Case>{{"X", false},
                                           {"", false},
                                           {"-abc", false},
                                           {"_abc", false},
                                           {"?", false},
                                           {"-", false},
                                           {"x", true},
                                           {"Xyz", true},
                                           {"a-b", true},
                                           {"?a", true},
                                           {"s3cret", true}})
        EXPECT_EQ(is_usable_password(c.pwd), c.usable) << "'" << c.pwd << "'";
}

// ---- the console driver ----

class PageFfeTest : public ::testing::Test {
protected:
    mvtest::TempDir dir;
    void SetUp() override {
        // Start from an empty event, as a fresh process does.
        ConsoleCapture quiet;
        // The file does not exist, so loading it leaves no tournaments from an earlier test. The
        // capture swallows the message and ends with SetUp, before the test opens its own.
        load_event_info((dir / "none.yaml").string(), true);
        // The files named in the event files below have to exist, since a missing one makes its
        // upload fail.
        for (const char* name : {"a.zedu", "b.zedu", "c.zedu", "d.zedu"}) {
            mv::pairingfixture::Tournament t = mv::pairingfixture::tournament(name, 3);
            t.add("DUPONT", "Jean", 1850);
            t.write(dir / name);
        }
    }
};

// Four tournaments, four paths: 111 is sent, 222 is skipped for its password "X", 666 has its
// login cut off and 444 is sent although 666 failed. One failure is enough for the answer to be
// false.
TEST_F(PageFfeTest, SendsUsableTournamentsAndGoesOnAfterAFailure) {
    // Each line holds the number, the password, the file, the display flag and the name. File
    // names are relative to the folder of the event file.
    auto yaml = dir.write("event.yaml",
                          "event:\n  name: Open\n"
                          "tournois:\n"
                          "  - 111;s3cret;a.zedu;1;A\n"
                          "  - 222;X;b.zedu;1;B\n"
                          "  - 666;s3cret;c.zedu;1;C\n"
                          "  - 444;s3cret;d.zedu;0;D\n");
    FedScript script;
    script.drop_login_for = "666";
    script.shown = false;
    FakeFedSite fed(script);
    mvtest::set_site_setting("ffe_site", fed.base());
    ConsoleCapture console;
    EXPECT_FALSE(page_ffe(yaml.string()));

    EXPECT_TRUE(console.has_line("Ignore zedu file: " + (dir / "b.zedu").string()));
    EXPECT_TRUE(console.has_line_starting("erreur pendant authentification "));
    std::vector<std::string> uploaded, logins;
    // A request is recorded even when its connection is then dropped, so 666 appears among the
    // logins but never among the uploads. 222 appears in neither, as it is skipped before anything
    // is sent.
    for (const auto& r : fed.requests()) {
        if (r.path == "/Default.aspx") logins.push_back(r.field("ctl00$TextLogin").value_or("?"));
        if (!r.files.empty()) uploaded.push_back(r.files[0].filename);
    }
    EXPECT_EQ(logins, (std::vector<std::string>{"111", "666", "444"}));
    EXPECT_EQ(uploaded, (std::vector<std::string>{"a.zedu", "d.zedu"}));
    // A shown by its flag, then D hidden by its own.
    EXPECT_FALSE(fed.shown());
    EXPECT_EQ(console.text().find("s3cret"), std::string::npos);
}

// A tournament skipped for its password, here one that begins with a dash, is reported but does
// not count as a failure, so the answer is still true.
TEST_F(PageFfeTest, AllSentAnswersTrue) {
    auto yaml = dir.write("event.yaml", "tournois:\n  - 111;s3cret;a.zedu;1;A\n  - 222;-off;b.zedu;1;B\n");
    FakeFedSite fed;
    mvtest::set_site_setting("ffe_site", fed.base());
    ConsoleCapture console;
    EXPECT_TRUE(page_ffe(yaml.string()));
    EXPECT_TRUE(console.has_line("Ignore zedu file: " + (dir / "b.zedu").string()));
    EXPECT_TRUE(fed.shown());
}

// With no tournament there is nothing that can fail, so the answer is true. The missing file is
// loaded first as well, so that no earlier event can supply tournaments, and the empty request
// list proves that nothing went out.
TEST_F(PageFfeTest, UnreadableEventFileSendsNothing) {
    FakeFedSite fed;
    mvtest::set_site_setting("ffe_site", fed.base());
    ConsoleCapture console;
    load_event_info((dir / "nothing-here.yaml").string(), true);
    EXPECT_TRUE(page_ffe((dir / "nothing-here.yaml").string()));
    EXPECT_TRUE(fed.requests().empty());
    EXPECT_FALSE(console.has_line_starting("envoi ffe:"));
}
