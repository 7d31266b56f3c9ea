/*
 * Exercises login tokens, the checks made on them for a request, and the wrappers that guard page
 * handlers. The base fixture prepares settings, an event file and a request whose session has
 * started. A test then signs a token directly or gets one from a login, puts it in a cookie before
 * a fresh session start, and looks at the verdict, the session record and the console. Settings,
 * refusal lines and revocations belong to the process, not to a test, so set-up and several tests
 * bring them back to a known state. Later tests take tokens through logout, a simulated restart
 * and a disk that refuses writes, and the last ones count how often a guarded handler really ran.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "eventdb/eventfile.h"
#include "foundation/refusallines.h"
#include "foundation/settings.h"
#include "support/filelimit.h"
#include "support/tempdir.h"
#include "web/sessions.h"
#include "web/web_fixture.h"
#include "web/revokedtokens.h"
#include "web/webauth.h"

namespace {

using mv::Value;
using mvtest::Reply;
using mvtest::Request;

// Exactly 17 characters, the shortest length the signing key test accepts: the same text without
// its last digit has 16 and is refused there.
constexpr const char* KEY = "ABCD-1234-EFGH-56";

// Settings with the signing key, an event file chosen per test, and a request that went
// through the session start. Settings keys cannot be removed once loaded, so the cases of
// an absent key are those of an empty one (both read as the empty text).
class Auth : public ::testing::Test {
protected:
    // The order counts: settings and event file are in place before the request is made, because
    // the session start and the later checks run against them.
    void SetUp() override {
        // Each test's console lines from the start: the once-a-minute rule is per process.
        mv::forget_refusal_lines();
        // The configuration is loaded once per process and then kept, so a later test finds the
        // values its predecessor set. That is why the two settings below are written again for
        // each test.
        if (!mv::get_config()) mv::load_config(tmp_.write("config.ini", "[param]\n"));
        mv::setcfg("param", "my_secret", KEY);
        mv::setcfg("param", "use_auth", "1");
        event("event:\n  name: Test\n");
        request_ = fresh_request();
    }

    // Each call writes a file of its own, event1.yaml, event2.yaml and so on. A test can therefore
    // replace the event that set-up loaded without reusing a path already read.
    void event(const std::string& yaml) {
        mv::load_event_info(tmp_.write("event" + std::to_string(++n_) + ".yaml", yaml).string(), true, true, false);
    }
    // The cookie goes in before the session starts, as it would with a real browser request. The
    // session start is also what fills in the identifier that record() looks up, so a request
    // built by hand cannot be given to record().
    Request fresh_request(std::optional<std::string> token = std::nullopt) {
        Request r;
        if (token) mvtest::add_cookies(r, {{"zjeton", *token}});
        r.ctx = std::make_shared<mv::http::RequestCtx>();
        r.ctx->buf = std::make_shared<mv::ZBuffer>();
        mv::start_zsession(r);
        return r;
    }
    // Returns a copy of the session record as it is now. Call it again after a check to see what
    // that check changed. Both pointers are followed without a test, so the request must come from
    // fresh_request().
    Value record(const Request& r) { return *mv::get_zsession_cache(*r.ctx->zuuid); }
    // Signs whatever claims it is given, without going through a login. Tests use it to make
    // tokens a login would not issue: a claim left out, an end in the past, another key.
    std::string token_for(const Value& claims, const std::string& key = KEY) {
        return mv::jwt_encode_hs256(claims, key);
    }

    // Declared first, so it is destroyed after the web application and the request, which may
    // still use files in the folder.
    mvtest::TempDir tmp_;
    mvtest::WebApp web_;
    Request request_;
    int n_ = 0;
};

// Far ahead: 2100-01-01.
constexpr long long LATER = 4102444800;
// The order of the claims matters: one test compares the encoded text character by character.
const Value good_claims = Value{{"username", "ann"}, {"myjeton", 1}, {"exp", LATER}};

// Unix time in whole seconds, the unit in which the tests write the "exp" claim.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes the token apart by its two dots. With "aa.bbb.cc" the dots are at 2 and 6, so the middle
// part starts at 3 and has 6 - 2 - 1 = 3 characters.
TEST_F(Auth, TokenKeepsClaimOrderAndHs256Header) {
    std::string token = token_for(good_claims);
    auto dot1 = token.find('.');
    auto dot2 = token.find('.', dot1 + 1);
    EXPECT_EQ(mv::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1)),
              R"({"username":"ann","myjeton":1,"exp":4102444800})");
    EXPECT_EQ(Value::parse(mv::base64url_decode(token.substr(0, dot1)))["alg"], "HS256");
    // Base64 pads with "=" when the input is not a multiple of three bytes; a token must go
    // without it.
    EXPECT_EQ(token.find('='), std::string::npos);
    EXPECT_EQ(mv::jwt_decode_hs256(token, KEY), good_claims);
}

// Lengths 0 to 4 go through every remainder modulo 3, so the full group and both short endings are
// tried. The last string gives its length explicitly, since its zero byte would otherwise end it.
TEST(Base64Url, RoundTripsAndRefusesOtherAlphabets) {
    for (const std::string& bytes :
         {std::string(""), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\xfe\x00\x01", 4)})
        EXPECT_EQ(mv::base64url_decode(mv::base64url_encode(bytes)), bytes);
    // The bits 11111011 11111111 split into 62, 63 and, filled with two zero bits, 60. The first
    // two are the digits in which the URL alphabet differs from plain Base64 ("-" and "_" for "+"
    // and "/"); 60 is "8".
    EXPECT_EQ(mv::base64url_encode("\xfb\xff"), "-_8");
    // Beyond foreign characters and padding, two lengths are refused. A lone "a" carries 6 bits,
    // less than a byte. "Zh" carries 12, and the 4 left over after the byte are 0001 instead of
    // zero; "Zg" is the one spelling of that byte. So no two texts decode to the same bytes this
    // way.
    for (const char* bad : {"ab+c", "ab/c", "abc=", "a", "Zm9=", "Zh"})
        EXPECT_THROW(mv::base64url_decode(bad), mv::AuthError) << bad;
}

// One cookie and what the check must make of it. The token is a function, so that it is built
// while the test runs: it can start from the good token, and an end counted from the current time
// is not already stale.
struct TokenCase {
    const char* name;
    std::function<std::string(const std::string& good)> token;
    bool expected;
    bool console_line;
    // Separate from the verdict because a refused token can still leave its user name in the
    // session, as the cases with a wrong or absent "myjeton" show.
    std::optional<std::string> username_after;  // nullopt: "username" untouched
};

// GoogleTest finds this by argument lookup and prints the case name in a failure, where it would
// otherwise dump the bytes of the struct. The other parameter types below do the same.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds GetParam() without bringing in a second test base class, so the
// parameterized tests keep the set-up and helpers of the plain fixture.
class TokenCheck : public Auth, public ::testing::WithParamInterface<TokenCase> {};

// The signature is put in as given and not computed. An empty one still leaves the second dot, so
// the token keeps its three parts and has to be refused on its header or signature rather than on
// its shape.
std::string with_header(const std::string& header, const Value& claims, const std::string& sig) {
    return mv::base64url_encode(header) + "." + mv::base64url_encode(claims.dump()) + "." + sig;
}

TEST_P(TokenCheck, ChecksTheCookieToken) {
    const auto& c = GetParam();
    const std::string token = c.token(token_for(good_claims));
    Request r = fresh_request(token);
    // Opened after the session start, so that the console holds just what the check itself prints.
    mvtest::ConsoleCapture console;
    EXPECT_EQ(mv::is_auth(r), c.expected);
    EXPECT_EQ(console.has("!!!!ERROR:webauth:55 "), c.console_line) << console.text();
    // The empty text is found in any text, so the search would fail for the empty cookie whatever
    // was printed.
    if (!token.empty()) {
        EXPECT_FALSE(console.has(token)) << "the line never holds the token";
    }
    // Read after the check, since the record is a copy and the user name is written by the check.
    Value rec = record(r);
    if (c.username_after) {
        EXPECT_EQ(rec["username"], *c.username_after);
    } else {
        EXPECT_FALSE(rec.contains("username"));
    }
}

// Refusals fall into two groups. Those on shape, header, signature or end leave no user name
// behind. Those on "myjeton" come after the name is taken, so "bob" and "eve" are in the session
// although neither is logged in.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenCheck,
    ::testing::Values(
        TokenCase{"valid", [](const std::string& good) { return good; }, true, false, "ann"},
        TokenCase{"empty_cookie", [](const std::string&) { return ""; }, false, true, {}},
        TokenCase{"other_key",
                  [](const std::string&) { return mv::jwt_encode_hs256(good_claims, "OTHER-KEY-000000"); },
                  false,
                  true,
                  {}},
        TokenCase{"alg_none",
                  [](const std::string&) { return with_header(R"({"alg":"none","typ":"JWT"})", good_claims, ""); },
                  false,
                  true,
                  {}},
        TokenCase{"alg_hs512_with_hs256_signature",
                  [](const std::string& good) {
                      // Puts the good token's claims behind another header. For "h.p.s" the dots
                      // are at 1 and 3, so the slice starts at 2 and has 3 - 1 - 1 = 1 character,
                      // "p".
                      std::string input = mv::base64url_encode(R"({"alg":"HS512"})") + "." +
                                          good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
                      // Starts at the last dot itself, so the separator comes along with the
                      // signature.
                      return input + good.substr(good.rfind('.'));
                  },
                  false,
                  true,
                  {}},
        TokenCase{"changed_claims",
                  [](const std::string& good) {
                      // Well-formed claims with a valid end: the signature, made over the claims
                      // of "ann", is the one thing that does not match.
                      Value claims = {{"username", "root"}, {"myjeton", 1}, {"exp", LATER}};
                      return good.substr(0, good.find('.') + 1) + mv::base64url_encode(claims.dump()) +
                             good.substr(good.rfind('.'));
                  },
                  false,
                  true,
                  {}},
        TokenCase{
            "two_parts", [](const std::string& good) { return good.substr(0, good.rfind('.')); }, false, true, {}},
        TokenCase{"missing_username",
                  [](const std::string&) {
                      // Correctly signed and not ended, so the refusal comes from the absent name
                      // alone.
                      return mv::jwt_encode_hs256(Value{{"myjeton", 1}, {"exp", LATER}}, KEY);
                  },
                  false,
                  true,
                  {}},
        TokenCase{"missing_myjeton",
                  [](const std::string&) {
                      // Another name than in the good token, so the one found in the session must
                      // come from this cookie.
                      return mv::jwt_encode_hs256(Value{{"username", "bob"}, {"exp", LATER}}, KEY);
                  },
                  false, true, "bob"},
        TokenCase{"myjeton_not_one",
                  [](const std::string&) {
                      // The claim is present with another number. The token is refused without a
                      // console line, unlike the case above where the claim is absent.
                      return mv::jwt_encode_hs256(Value{{"username", "eve"}, {"myjeton", 2}, {"exp", LATER}}, KEY);
                  },
                  false, false, "eve"},
        // A token ends with its cookie: one without an end, or past it, is refused before
        // its user name is taken.
        TokenCase{"no_expiry",
                  [](const std::string&) {
                      return mv::jwt_encode_hs256(Value{{"username", "ann"}, {"myjeton", 1}}, KEY);
                  },
                  false,
                  true,
                  {}},
        TokenCase{"expired_long_ago",
                  [](const std::string&) {
                      // One second after the start of 1970.
                      return mv::jwt_encode_hs256(Value{{"username", "ann"}, {"myjeton", 1}, {"exp", 1}}, KEY);
                  },
                  false,
                  true,
                  {}},
        TokenCase{"expired_a_minute_ago",
                  [](const std::string&) {
                      // Computed when the test runs. A minute is enough to show that no such
                      // tolerance is given after the end.
                      return mv::jwt_encode_hs256(
                          Value{{"username", "ann"}, {"myjeton", 1}, {"exp", now_seconds() - 60}}, KEY);
                  },
                  false,
                  true,
                  {}},
        TokenCase{
            "expiry_as_text",
            [](const std::string&) {
                // The same instant as the good token's end, but as text: the claim has to be a
                // number.
                return mv::jwt_encode_hs256(Value{{"username", "ann"}, {"myjeton", 1}, {"exp", "4102444800"}}, KEY);
            },
            false,
            true,
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A visitor without a login is ordinary and leaves no trace on the console. The empty cookie among
// the token cases is different: it is present, and gets a line.
TEST_F(Auth, NoCookieIsFalseWithoutAConsoleLine) {
    mvtest::ConsoleCapture console;
    EXPECT_FALSE(mv::is_auth(request_));
    EXPECT_EQ(console.text(), "");
}

// One pair of event file and settings values. The event value is a whole YAML line with its
// indentation, so that a case can also leave the key out or give it no value.
struct SwitchCase {
    const char* name;
    std::string event_yaml;  // the event section's use_auth line, "" for none
    std::string setting;     // the settings' use_auth
    bool on;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class Switch : public Auth, public ::testing::WithParamInterface<SwitchCase> {};

// The setting is written before the event file is loaded, and both are in place before the
// request. The verdict is the reverse of the switch: with "use_auth: 0" in the event and "1" in
// the settings, a request without a cookie passes.
TEST_P(Switch, EventFileFirstThenSettings) {
    const auto& c = GetParam();
    mv::setcfg("param", "use_auth", c.setting);
    event("event:\n  name: T\n" + c.event_yaml + "\n");
    Request r = fresh_request();
    EXPECT_EQ(mv::is_auth(r), !c.on) << "without a cookie only the switch decides";
}

// Any form of zero or false in the event turns the login off, even against the settings. A key
// without a value counts as on, even with "0" in the settings. The text "?" or an absent key hands
// the choice to the settings, where "0" turns it off while the empty text and "yes" leave it on.
INSTANTIATE_TEST_SUITE_P(UseAuth, Switch,
                         ::testing::Values(SwitchCase{"event_zero", "  use_auth: 0", "1", false},
                                           SwitchCase{"event_zero_float", "  use_auth: 0.0", "1", false},
                                           SwitchCase{"event_zero_text", "  use_auth: \"0\"", "1", false},
                                           SwitchCase{"event_false", "  use_auth: false", "1", false},
                                           SwitchCase{"event_one", "  use_auth: 1", "0", true},
                                           SwitchCase{"event_null", "  use_auth:", "0", true},
                                           SwitchCase{"event_defers", "  use_auth: \"?\"", "1", true},
                                           SwitchCase{"settings_zero", "", "0", false},
                                           SwitchCase{"settings_empty", "", "", true},
                                           SwitchCase{"settings_text", "", "yes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The event's public_read opens what only shows the event to a browser without a login; any
// value but a plain 1 keeps it closed. It never stands for the login itself.
struct ReadCase {
    const char* name;
    std::string event_yaml;  // the event section's public_read line, "" for none
    bool open;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Runs with the login switched on in the event itself, so that an open page can come from
// public_read alone.
class PublicRead : public Auth, public ::testing::WithParamInterface<ReadCase> {};

// Asks three questions of one anonymous request: the event's value, the right to read, and the
// login. The last must stay false even when the first two are true, or public reading would open
// the writing pages too. A logged-in user reads whatever the value.
TEST_P(PublicRead, OnlyAPlainOneOpensReading) {
    const auto& c = GetParam();
    event("event:\n  name: T\n  use_auth: 1\n" + c.event_yaml + "\n");
    EXPECT_EQ(mv::event_public_read(), c.open);
    Request anonymous = fresh_request();
    EXPECT_EQ(mv::may_read(anonymous), c.open);
    EXPECT_FALSE(mv::is_auth(anonymous)) << "public reading is no login";
    Request signed_in = fresh_request(token_for(good_claims));
    EXPECT_TRUE(mv::may_read(signed_in));
}

// The number 1, the text "1" and true open reading. A number such as 2 or 1.5 stays closed, so the
// value is not read as "anything but zero" nor cut down to a whole number.
INSTANTIATE_TEST_SUITE_P(Values, PublicRead,
                         ::testing::Values(ReadCase{"one", "  public_read: 1", true},
                                           ReadCase{"one_text", "  public_read: \"1\"", true},
                                           ReadCase{"true", "  public_read: true", true},
                                           ReadCase{"absent", "", false},
                                           ReadCase{"zero", "  public_read: 0", false},
                                           ReadCase{"false", "  public_read: false", false},
                                           ReadCase{"null", "  public_read:", false},
                                           ReadCase{"two", "  public_read: 2", false},
                                           ReadCase{"word", "  public_read: oui", false},
                                           ReadCase{"float", "  public_read: 1.5", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page learns whether its browser may write: with the login, or with the login off. The
// session's count of login checks stays as it is.
TEST_F(Auth, PageShowsTheLoginState) {
    // The writer flag is the expected answer, not an input. It differs from the token flag in the
    // last case, where the login is off and a browser without a token may write.
    struct Case {
        const char* name;
        std::string use_auth;
        bool token;
        bool writer;
    };
    for (const Case& c : {Case{"anonymous", "1", false, false}, Case{"logged_in", "1", true, true},
                          Case{"login_off", "0", false, true}}) {
        SCOPED_TRACE(c.name);
        mv::setcfg("param", "use_auth", c.use_auth);
        event("event:\n  name: T\n  public_read: 1\n");
        Request r = c.token ? fresh_request(token_for(good_claims)) : fresh_request();
        // A session that was not checked yet may have no count, so the default is null and the
        // comparison below works either way. Calling is_auth() to find the login state would raise
        // the count and fail it.
        const Value count = record(r).value("count", Value());
        mv::show_login_state(r);
        EXPECT_EQ(record(r).value("count", Value()), count) << "telling the page is no login check";
        // The context hands out a base pointer, while the field replacement belongs to the
        // concrete buffer. The assertion that follows stops the test before a null pointer would
        // be used.
        auto* buf = dynamic_cast<mv::ZBuffer*>(r.ctx->page_buffer());
        ASSERT_NE(buf, nullptr);
        // The object passed in is empty, so "arbitre" can only come from what was stored in the
        // buffer before. Without a stored value the text after the bar, "joueur", is shown.
        EXPECT_EQ(buf->field_replace("[!compte|joueur]", Value::object()), c.writer ? "arbitre" : "joueur");
    }
}

// With the login off the answer is true at once, yet the session still counts. The first check of
// a fresh session stores 2 and the next one 3, and the record is marked as modified.
TEST_F(Auth, CountGrowsAtEveryCheckWhateverTheSwitch) {
    mv::setcfg("param", "use_auth", "0");
    EXPECT_TRUE(mv::is_auth(request_));
    EXPECT_EQ(record(request_)["count"], 2);
    EXPECT_TRUE(mv::is_auth(request_));
    EXPECT_EQ(record(request_)["count"], 3);
    EXPECT_EQ(record(request_)["!modified"], true);
}

TEST_F(Auth, SetAuthStoresTokenAndSetsStrictCookie) {
    // The reply exists before the login, which adds its cookie to it.
    Reply reply = mv::response_redirect("/page/ls");
    // A password whose characters no token or identifier holds, so that it cannot be found by chance.
    const std::string password = "open sesame!";
    mv::set_auth(request_, reply, "ann", password);
    auto cookie = mvtest::reply_cookie(reply, "zjeton");
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->same_site, "Strict");
    EXPECT_TRUE(cookie->http_only);
    Value rec = record(request_);
    // Compared as a list, so both the set of keys and their order are checked; an additional key,
    // such as one holding the password, would fail here.
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sid", "!modified", "jeton_zauth", "username", "count"}));
    EXPECT_EQ(rec["jeton_zauth"], cookie->value);
    // A login starts the count at 1, which is why the first check after it, further down, stores
    // 2.
    EXPECT_EQ(rec["count"], 1);
    EXPECT_EQ(rec.dump().find(password), std::string::npos) << "the password is stored nowhere";

    // The token ends with the cookie; two tokens of one user differ.
    const Value claims = mv::jwt_decode_hs256(cookie->value, KEY);
    std::vector<std::string> claim_keys;
    for (const auto& [k, v] : claims.items()) claim_keys.push_back(k);
    EXPECT_EQ(claim_keys, (std::vector<std::string>{"username", "myjeton", "exp", "jti"}));
    // 518400 seconds are 6 x 86400, six days. The margin of 120 seconds covers the time between
    // the login and this line.
    EXPECT_NEAR(static_cast<double>(claims["exp"].get<long long>() - now_seconds()), 518400.0, 120.0);
    // Same user and same password, quite possibly within the same second, so the name and the end
    // alone could give two equal tokens; the "jti" claim keeps them apart.
    Reply second = mv::response_redirect("/page/ls");
    Request another = fresh_request();
    mv::set_auth(another, second, "ann", password);
    EXPECT_NE(mvtest::reply_cookie(second, "zjeton")->value, cookie->value);

    // The browser comes back with the cookie: logged in, and the first check stores 2.
    mvtest::add_cookies(request_, {{"zjeton", cookie->value}});
    // The same request object is used again without a new session start, so the check works on the
    // record the login has just filled.
    EXPECT_TRUE(mv::is_auth(request_));
    EXPECT_EQ(record(request_)["count"], 2);

    // A new signing key logs everybody out.
    mv::setcfg("param", "my_secret", "NEW0-KEY0-0000-00");
    // Opened after the successful check, so the line looked for belongs to the refusal under the
    // new key. The cookie itself has not changed.
    mvtest::ConsoleCapture console;
    EXPECT_FALSE(mv::is_auth(request_));
    EXPECT_TRUE(console.has("!!!!ERROR:webauth:55 "));
}

TEST_F(Auth, WithoutASigningKeyNoTokenIsMadeOrAccepted) {
    // Made while the key is still set, so the token itself is a good one.
    const std::string token = token_for(good_claims);
    mv::setcfg("param", "my_secret", "");
    {
        Reply reply = mv::response_redirect("/page/ls");
        mvtest::ConsoleCapture console;
        EXPECT_THROW(mv::set_auth(request_, reply, "ann", "pw"), mv::AuthError);
        // The login throws before it touches the reply: no half-made cookie may reach the browser.
        EXPECT_FALSE(mvtest::reply_cookie(reply, "zjeton"));
        EXPECT_TRUE(console.has("webauth: [param] my_secret manque, no login token")) << console.text();

        Request r = fresh_request(token);
        EXPECT_FALSE(mv::is_auth(r));
        // An empty key would verify a token signed with an empty key.
        Request forged = fresh_request(token_for(good_claims, ""));
        EXPECT_FALSE(mv::is_auth(forged));
    }
}

// A key anyone may have read (the README's placeholder), or one too short to resist a guess,
// signs nothing and verifies nothing: a token signed with it is refused like any other. Keys
// of letters (either case), digits and hyphens from 17 characters on are good.
TEST_F(Auth, OnlyAKeyOfSeventeenLettersDigitsOrHyphensSigns) {
    // The fault is the expected text, or none for a good key. It decides every expectation in the
    // loop, so a new key needs a single line here.
    struct Case {
        const char* key;
        std::optional<std::string> fault;
    } cases[] = {
        {"", "manque"},
        {"abc", "est trop court (3 caractères, 17 au moins)"},
        {"ABCD-1234-EFGH-5", "est trop court (16 caractères, 17 au moins)"},
        {"<your 17 characters>", "contient autre chose que des lettres, des chiffres et des tirets"},
        {"ABCD 1234 EFGH 567", "contient autre chose que des lettres, des chiffres et des tirets"},
        {"ABCD_1234_EFGH_567", "contient autre chose que des lettres, des chiffres et des tirets"},
        {"clé-de-signature-17", "contient autre chose que des lettres, des chiffres et des tirets"},
        {"ABCD-1234-EFGH-56", std::nullopt},
        {"abcdefghijkmnop23", std::nullopt},
        {"k3y-for-portal-tests-0123456789", std::nullopt},
    };
    // Each key goes through the fault text, a login, a device cookie and the checking of
    // ready-made cookies, because making and verifying must agree. The cases with a space or an
    // underscore have 18 characters: they pass on length and fail on their characters alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(mv::signing_key_fault(c.key), c.fault);
        mv::setcfg("param", "my_secret", c.key);
        // Keeps the messages about refused keys out of the test output; nothing is read from it.
        mvtest::ConsoleCapture console;
        Reply reply = mv::response_redirect("/page/ls");
        Request login = fresh_request();
        if (c.fault) {
            EXPECT_THROW(mv::set_auth(login, reply, "ann", "pw"), mv::AuthError);
            EXPECT_FALSE(mvtest::reply_cookie(reply, "zjeton"));
            EXPECT_THROW(mv::set_device_cookie(reply, "ann", "10.0.0.7"), mv::AuthError);
        } else {
            // Stops the test if a good key is refused, as the device cookie below depends on the
            // same key.
            ASSERT_NO_THROW(mv::set_auth(login, reply, "ann", "pw"));
            mv::set_device_cookie(reply, "ann", "10.0.0.7");
        }
        // A token and a device cookie signed with that very key.
        Request checked = fresh_request(token_for(good_claims, c.key));
        EXPECT_EQ(mv::is_auth(checked), !c.fault);
        // Has no session and no context: recognizing a device takes the remote address and the
        // cookie, nothing else.
        Request device;
        device.remote_address = "10.0.0.7";
        mvtest::add_cookies(device, {{mv::kDeviceCookie, token_for(Value{{"device", "ann"}, {"nonce", "n1"},
                                                                         {"exp", LATER}, {"addr", "10.0.0.7"}},
                                                                   c.key)}});
        EXPECT_EQ(mv::known_device(device, "ann").has_value(), !c.fault);
    }
}

// A device cookie names the device for the user it logged in as (in any letter case), at the
// address it logged in from, until its end: another user, another key, another address (a
// copy), a cookie that ended or lacks a claim name no device.
TEST_F(Auth, DeviceCookieNamesItsUserAtItsAddressOnly) {
    // Made through the real function first; the refused cases further down use hand-signed claims
    // instead, where one thing at a time can be changed.
    Reply reply = mv::response_redirect("/page/ls");
    mv::set_device_cookie(reply, "Ann", "10.0.0.7");
    const auto made = mvtest::reply_cookie(reply, mv::kDeviceCookie);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->http_only);
    EXPECT_EQ(made->same_site, "Strict");
    EXPECT_EQ(made->max_age, mv::kDeviceCookieSeconds);
    // Plays a browser that comes back: the cookie, the user trying to log in and the address are
    // free, and the result is the nonce of the device, or nothing.
    const auto device_of = [](const std::string& cookie, std::string_view user, const std::string& from) {
        Request r;
        r.remote_address = from;
        mvtest::add_cookies(r, {{mv::kDeviceCookie, cookie}});
        return mv::known_device(r, user);
    };
    const auto nonce = device_of(made->value, "ann", "10.0.0.7");
    ASSERT_TRUE(nonce);
    // The nonce is what identifies the device, so its length is fixed here at 32 characters.
    EXPECT_EQ(nonce->size(), 32u);
    EXPECT_EQ(device_of(made->value, "ANN", "10.0.0.7"), nonce) << "one user, whatever its letter case";
    Reply again = mv::response_redirect("/page/ls");
    mv::set_device_cookie(again, "ann", "10.0.0.7");
    // Same user, same address, a second cookie: the two have to count as two devices.
    EXPECT_NE(device_of(mvtest::reply_cookie(again, mv::kDeviceCookie)->value, "ann", "10.0.0.7"), nonce)
        << "one nonce per cookie";

    const Value ann = Value{{"device", "ann"}, {"nonce", "n1"}, {"exp", LATER}, {"addr", "10.0.0.7"}};
    // Works on a copy, so each case lacks exactly one claim and the full set stays intact for the
    // others.
    const auto without = [&ann](const char* claim) {
        Value claims = ann;
        claims.erase(claim);
        return claims;
    };
    // Every row is refused for one reason. The first two use the genuine cookie with another user
    // or address. The login token carries a good signature under the right key but none of the
    // device claims, so one kind of cookie cannot stand in for the other.
    const struct {
        const char* what;
        std::string cookie;
        std::string user;
        std::string from;
    } none[] = {
        {"another user", made->value, "bob", "10.0.0.7"},
        {"another address: a copy", made->value, "ann", "10.0.0.8"},
        {"another key", token_for(ann, "OTHER-KEY-00000000"), "ann", "10.0.0.7"},
        {"ended", token_for(Value{{"device", "ann"}, {"nonce", "n1"}, {"exp", 1}, {"addr", "10.0.0.7"}}), "ann",
         "10.0.0.7"},
        {"no end", token_for(without("exp")), "ann", "10.0.0.7"},
        {"no nonce", token_for(without("nonce")), "ann", "10.0.0.7"},
        {"no address", token_for(without("addr")), "ann", "10.0.0.7"},
        {"a login token", token_for(good_claims), "ann", "10.0.0.7"},
        {"junk", "a.b.c", "ann", "10.0.0.7"},
    };
    // The control for the rows above: the complete claims are accepted, so a refusal comes from
    // what the row changed and not from a mistake in the common claims.
    EXPECT_TRUE(device_of(token_for(ann), "ann", "10.0.0.7")) << "the claims the cases take from";
    for (const auto& c : none) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(device_of(c.cookie, c.user, c.from));
    }
}

// A user name has one form: the token, the session and the revocations take it in lower case,
// accented letters included, whatever the login posted.
TEST_F(Auth, UserNamesHaveOneForm) {
    // Names already in lower case and names with accented capitals stand side by side. "Élodie"
    // and "ÇA-2" would come out unchanged in their first letter if the conversion knew ASCII only.
    for (const auto& [posted, form] : std::vector<std::pair<std::string, std::string>>{
             {"ARBITRE", "arbitre"}, {"Élodie", "élodie"}, {"arbitre", "arbitre"}, {"ÇA-2", "ça-2"}}) {
        SCOPED_TRACE(posted);
        EXPECT_EQ(mv::account_of(posted), form);
        Reply reply = mv::response_redirect("/page/ls");
        // A session of its own for each name, so the user name read back cannot be left over from
        // the previous round.
        Request login = fresh_request();
        mv::set_auth(login, reply, posted, "pw");
        const std::string token = mvtest::reply_cookie(reply, "zjeton")->value;
        // The token and the session are checked separately, since each is read later on its own
        // and the two must name the same account.
        EXPECT_EQ(mv::jwt_decode_hs256(token, KEY)["username"], form);
        EXPECT_EQ(record(login)["username"], form);
    }
    // A token made with another form (before names had one) is read in the one form.
    Request older = fresh_request(token_for(Value{{"username", "Ann"}, {"myjeton", 1}, {"exp", LATER}}));
    EXPECT_TRUE(mv::is_auth(older));
    EXPECT_EQ(record(older)["username"], "ann");
}

// A logout revokes its token until the token's end, whatever copies of it are around; other
// tokens of the same user stay valid. Only tokens of ours that have not ended are held.
TEST_F(Auth, RevokedTokenIsRefusedUntilItsEnd) {
    // Goes through a real login and not token_for(), so that two tokens for "ann" differ by their
    // identifier and revoking one can leave the other alone.
    auto issue = [this] {
        Reply reply = mv::response_redirect("/page/ls");
        Request r = fresh_request();
        mv::set_auth(r, reply, "ann", "pw");
        return mvtest::reply_cookie(reply, "zjeton")->value;
    };
    const std::string token = issue();
    const std::string other = issue();
    // The held revocations belong to the process and may include those of earlier tests, so the
    // counts below are compared with this starting value and not with zero.
    const std::size_t held = mv::revoked_token_count();
    EXPECT_TRUE(mv::revoke_auth(fresh_request(token)));
    EXPECT_EQ(mv::revoked_token_count(), held + 1);
    {
        mvtest::ConsoleCapture console;
        // A new session with the same token, as from another browser holding the cookie. The
        // refusal must follow the token, not the session that logged out.
        Request copy = fresh_request(token);
        EXPECT_FALSE(mv::is_auth(copy));
        EXPECT_TRUE(console.has("!!!!ERROR:webauth:55 token revoked at logout")) << console.text();
        // A revoked token is turned away before its user name reaches the session.
        EXPECT_FALSE(record(copy).contains("username"));
    }
    Request still = fresh_request(other);
    EXPECT_TRUE(mv::is_auth(still));

    // Nothing else is held: no cookie, a foreign or expired token, a forged one.
    for (const std::string& junk :
         {std::string(), token_for(good_claims, "OTHER-KEY-000000"),
          token_for(Value{{"username", "ann"}, {"myjeton", 1}, {"exp", 1}}), std::string("a.b.c")}) {
        // The answer says whether something was revoked. The token with a foreign key, the ended
        // one and the junk are refused anyway when checked, so holding them would only use memory
        // that strangers could fill at will.
        EXPECT_FALSE(mv::revoke_auth(fresh_request(junk)));
    }
    EXPECT_FALSE(mv::revoke_auth(fresh_request()));
    EXPECT_EQ(mv::revoked_token_count(), held + 1);
}

// Logouts are bounded per account: past kPerAccount of one account's logouts, that account's
// sessions ending first end, revoked or not, and no other account's, whatever their age. The
// console line of each refusal says its true cause.
TEST_F(Auth, AnAccountsLogoutsEndItsOwnOlderSessionsOnly) {
    namespace revoked = mv::revokedtokens;
    // Starts from nothing held, because the upper bound checked below is an absolute number.
    revoked::reset();
    // Ends are counted from here, so a larger number means a token that ends later. The limit of
    // an account works by that order.
    const long long soon = now_seconds() + 1000;
    // The user, the place in the order and the identifier are free. Equal arguments give the same
    // claims, which lets the table below name a token by writing it again.
    const auto token = [&](const std::string& user, long long i, const std::string& jti) {
        return token_for(Value{{"username", user}, {"myjeton", 1}, {"exp", soon + i}, {"jti", jti}});
    };
    const std::string arbiter = token("arb", 0, "arbiter");  // the first issued of all
    const std::string own_older = token("mal", 1, "kept");    // never logged out
    // Three times the limit, so that the earliest logouts have surely been pushed out of what is
    // held for the account.
    const long long logouts = 3 * static_cast<long long>(revoked::kPerAccount);
    for (long long i = 0; i < logouts; ++i) ASSERT_TRUE(mv::revoke_auth(fresh_request(token("mal", 10 + i, std::to_string(i)))));
    const std::string arbiter_later = token("arb", 20 + logouts, "later");
    ASSERT_TRUE(mv::revoke_auth(fresh_request(arbiter_later)));
    // At most a full share for "mal", plus the single logout of "arb", although three times that
    // many were made.
    EXPECT_LE(mv::revoked_token_count(), revoked::kPerAccount + 1);

    // The two refusals have different causes and different texts: this one is for a token at or
    // before the point where the account's oldest logouts were let go, the next for a token held
    // by itself.
    const std::string older = "!!!!ERROR:webauth:55 token ended by more than " +
                              std::to_string(revoked::kPerAccount) + " logouts of its own account";
    const std::string at_logout = "!!!!ERROR:webauth:55 token revoked at logout";
    // Walks along the ends. "arb" at 0 comes before the flood and stays valid. "mal" at 1 was not
    // logged out but ends before the flood (10 and later) and is refused. "mal" at 20 + logouts
    // ends after the last logout, at 10 + logouts - 1, and is valid. Capitals change nothing.
    const struct {
        const char* what;
        std::string token;
        std::optional<std::string> line;  // none: valid
    } cases[] = {
        {"another account's session, older than the flood", arbiter, std::nullopt},
        {"that session's user in capitals", token("ARB", 0, "arbiter"), std::nullopt},
        {"the account's first logout", token("mal", 10, "0"), older},
        {"the account's session never logged out, older than the flood", own_older, older},
        {"the same in another letter case", token("MAL", 1, "kept"), older},
        {"the account's last logout", token("mal", 10 + logouts - 1, std::to_string(logouts - 1)), at_logout},
        {"the account's session issued after the flood", token("mal", 20 + logouts, "new"), std::nullopt},
        {"the other account's own logout", arbiter_later, at_logout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Several rows expect the same text, and a repeated line is held back for a minute;
        // without this the later rows would see an empty console.
        mv::forget_refusal_lines();
        mvtest::ConsoleCapture console;
        Request r = fresh_request(c.token);
        EXPECT_EQ(mv::is_auth(r), !c.line);
        if (c.line) {
            EXPECT_TRUE(console.has_line(*c.line)) << console.text();
        } else {
            EXPECT_EQ(console.text(), "");
        }
    }
    // Leaves no flooded account behind for the tests that follow in the same process.
    revoked::reset();
}

// The revocations kept in the sessions folder: a restart (memory forgotten, the file read
// again) gives no revoked token back, and the file names neither token nor user. A start that
// cannot keep them refuses the tokens issued before it.
TEST_F(Auth, RevocationsOutliveARestart) {
    namespace fs = std::filesystem;
    namespace revoked = mv::revokedtokens;
    // The default lifetime of a cookie. It lets the start-up work out when a token was issued from
    // its end.
    const long long life = mv::http::Cookie{}.max_age;
    const fs::path folder = tmp_ / "sessions";
    fs::create_directory(folder);
    const fs::path file = folder / std::string(revoked::kFileName);
    // Stands in for a new process: forgetting the memory first means that whatever is known
    // afterwards was read from the folder. Returns whether revocations can be kept there.
    const auto restart = [&](std::optional<fs::path> kept_in) {
        revoked::reset();
        return revoked::keep_in(kept_in, now_seconds(), life);
    };
    const auto issue = [this] {
        Reply reply = mv::response_redirect("/page/ls");
        Request r = fresh_request();
        mv::set_auth(r, reply, "ann", "pw");
        return mvtest::reply_cookie(reply, "zjeton")->value;
    };
    // The verdict alone, with the refusal lines swallowed, so that expected refusals do not
    // clutter the test output.
    const auto accepted = [this](const std::string& token) {
        mvtest::ConsoleCapture quiet;
        Request r = fresh_request(token);
        return mv::is_auth(r);
    };
    ASSERT_TRUE(restart(folder));
    const std::string logged_out = issue();
    const std::string kept = issue();
    mv::revoke_auth(fresh_request(logged_out));
    // The file is read directly below, so the writing has to be finished first.
    revoked::flush();
    const std::string text = mvtest::read_file(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The part after the last dot is the signature. Whoever reads the file must not be able to
    // rebuild a token from it.
    EXPECT_EQ(text.find(logged_out.substr(logged_out.rfind('.') + 1)), std::string::npos) << "the file holds the signature";
    EXPECT_EQ(text.find("ann"), std::string::npos) << "the file holds the user name";
    // Readable and writable by the owner, with no right at all for group or others.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_TRUE(restart(folder));
    EXPECT_FALSE(accepted(logged_out)) << "a logout came back with the restart";
    EXPECT_TRUE(accepted(kept));
    // An absolute count is possible here, because the restart emptied the memory before reading
    // the file.
    EXPECT_EQ(mv::revoked_token_count(), 1u);

    // Lines of tokens that ended, and lines cut or foreign, are dropped when the file is read.
    std::ofstream(file, std::ios::app) << "12 " << std::string(64, 'a') << "\n" << "1234\n"
                                       << now_seconds() + 100 << " not-a-digest\n" << now_seconds() + 100 << " 12ab";
    // The stream that added the lines was a temporary, closed at the end of its statement, so they
    // are on disk when the file is read.
    EXPECT_TRUE(restart(folder));
    EXPECT_FALSE(accepted(logged_out));
    // Equal to the text before the additions: the ended line, the cut ones and the foreign one are
    // gone, and the one valid line is unchanged.
    EXPECT_EQ(mvtest::read_file(file), text) << "the file written whole again with what holds";

    // A token with a chosen end, for probing the exact second from which tokens are refused.
    const auto ending = [this](long long exp) {
        return token_for(Value{{"username", "ann"}, {"myjeton", 1}, {"exp", exp}, {"jti", std::to_string(exp)}});
    };
    // A token's line of an earlier version's file names no account: every token ending no
    // later is refused, and the console says why.
    {
        // Near enough to lie before the ends of the tokens issued above, so that "kept" must
        // survive while a token ending one second before this limit does not.
        const long long until = now_seconds() + 500;
        std::ofstream(file, std::ios::app) << until << " " << std::string(64, 'b') << "\n";
        mvtest::ConsoleCapture console;
        EXPECT_TRUE(restart(folder));
        EXPECT_TRUE(console.has("d'une version antérieure")) << console.text();
        EXPECT_FALSE(accepted(ending(until - 1)));
        EXPECT_TRUE(accepted(ending(until + 1)));
        EXPECT_TRUE(accepted(kept));
        EXPECT_FALSE(accepted(logged_out));
    }

    // Without the file, the tokens issued before the start are refused, later ones are not.
    const long long start = now_seconds();
    // Two ways of not having the file: no folder at all, and a folder in which the file cannot be
    // opened.
    const std::pair<const char*, std::optional<fs::path>> lost[] = {
        {"no folder", std::nullopt},
        {"a folder at the file's place", tmp_ / "other"},
    };
    // Creates a directory under the very name of the file, so reading or writing it as a file must
    // fail.
    fs::create_directories(tmp_ / "other" / std::string(revoked::kFileName));
    for (const auto& [why, kept_in] : lost) {
        SCOPED_TRACE(why);
        mvtest::ConsoleCapture console;
        EXPECT_FALSE(restart(kept_in));
        EXPECT_TRUE(console.has("les connexions faites avant ce démarrage sont refusées")) << console.text();
        // The issue time is the end less the lifetime: start + life - 10 was issued ten seconds
        // before the start and is refused.
        EXPECT_FALSE(accepted(ending(start + life - 10))) << "issued before the start";
        // Ends one second beyond a full lifetime from now, so its issue time lies after the start.
        EXPECT_TRUE(accepted(ending(now_seconds() + life + 1)));
        // A login made directly after the start works, even when both fall within the same second;
        // otherwise users sent back to the login page could be refused once more.
        EXPECT_TRUE(accepted(issue()));
    }
    restart(std::nullopt);
    revoked::reset();
}

// Many logouts of a few accounts: the file stays within twice the tokens it names (plus a few
// lines), written whole again past that; each flush leaves it naming every token revoked.
TEST_F(Auth, RevocationFileStaysBounded) {
    namespace fs = std::filesystem;
    namespace revoked = mv::revokedtokens;
    // A folder of its own, so the line counts below owe nothing to other revocations.
    const fs::path folder = tmp_ / "bounded";
    fs::create_directory(folder);
    revoked::reset();
    ASSERT_TRUE(revoked::keep_in(folder, now_seconds(), mv::http::Cookie{}.max_age));
    const long long soon = now_seconds() + 1000;
    std::size_t most = 0;
    // 600 logouts over 5 accounts, 120 for each. The ends and identifiers differ, so every round
    // adds a new token.
    for (int i = 0; i < 600; ++i) {
        mv::revoke_auth(fresh_request(
            token_for(Value{{"username", "u" + std::to_string(i % 5)}, {"myjeton", 1}, {"exp", soon + i},
                            {"jti", std::to_string(i)}})));
        // True at 49, 99 and so on up to 599: twelve flushes, each after 50 logouts.
        if (i % 50 == 49) {
            revoked::flush();
            const std::string text = mvtest::read_file(folder / std::string(revoked::kFileName));
            const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            // At least one line for each logout so far, for example 50 lines at i = 49. Rewriting
            // the file may not lose a revocation.
            EXPECT_GE(lines, static_cast<std::size_t>(i + 1));
            most = std::max(most, lines);
        }
    }
    // The number held is multiplied by two for lines that may be stale, with 64 lines of slack and
    // 50 for the logouts between two looks at the file.
    EXPECT_LE(most, 2 * mv::revoked_token_count() + 64 + 50);
    revoked::reset();
}

// A revocation the disk refuses is said so to the one who waits for it, and holds in memory;
// the next logout of the same token writes it again, and then it outlives a restart.
TEST_F(Auth, ARevocationTheDiskRefusedIsWrittenByTheNextLogout) {
    namespace fs = std::filesystem;
    namespace revoked = mv::revokedtokens;
    const fs::path folder = tmp_ / "refused";
    fs::create_directory(folder);
    revoked::reset();
    ASSERT_TRUE(revoked::keep_in(folder, now_seconds(), mv::http::Cookie{}.max_age));
    const fs::path file = folder / std::string(revoked::kFileName);
    const std::string token = token_for(Value{{"username", "ann"}, {"myjeton", 1}, {"exp", LATER}, {"jti", "x"}});
    const auto accepted = [this](const std::string& t) {
        mvtest::ConsoleCapture quiet;
        Request r = fresh_request(t);
        return mv::is_auth(r);
    };
    {
        mvtest::ConsoleCapture console;
        // The limit is the present size of the file, so not one more byte can be added. It is
        // lifted at the end of the block, before the retry. Asking for the size would throw
        // without a file, so it also relies on the folder having been taken into use with the file
        // created.
        mvtest::FileSizeLimit full(fs::file_size(file));
        // The waiting form of the logout reports what the disk said. False means not written, not
        // that the token is still good.
        EXPECT_FALSE(mvtest::run_sync(mv::revoke_auth_kept(fresh_request(token))));
        EXPECT_TRUE(console.has("!!!!ERROR: déconnexion non écrite dans " + file.string())) << console.text();
    }
    EXPECT_FALSE(accepted(token)) << "refused in memory meanwhile";
    // The refused write left no part of a line, which a later start would have to drop as cut.
    EXPECT_EQ(mvtest::read_file(file), "");
    // The token is already revoked in memory at this point. The second logout must still write it
    // and not stop at finding it known.
    EXPECT_TRUE(mvtest::run_sync(mv::revoke_auth_kept(fresh_request(token))));
    EXPECT_NE(mvtest::read_file(file), "");
    // Memory is emptied and the folder read again, so the refusal below can come from the file
    // alone.
    revoked::reset();
    ASSERT_TRUE(revoked::keep_in(folder, now_seconds(), mv::http::Cookie{}.max_age));
    EXPECT_FALSE(accepted(token)) << "the logout came back with the restart";
    // Nothing to revoke is no failure, whatever the disk.
    {
        // No byte may be written at all, so success shows that a request without a token does not
        // touch the disk.
        mvtest::FileSizeLimit full(0);
        EXPECT_TRUE(mvtest::run_sync(mv::revoke_auth_kept(fresh_request())));
    }
    revoked::reset();
}

// The headers of one request and whether it counts as coming from the portal itself. The names are
// written in lower case.
struct OriginCase {
    const char* name;
    mv::http::Pairs headers;
    bool own;
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class Origins : public Auth, public ::testing::WithParamInterface<OriginCase> {};

// Writes come from the portal's own pages: the browser says so ("Sec-Fetch-Site"), else the
// page's address in Origin or Referer has the portal's scheme, host and port.
TEST_P(Origins, WritesComeFromThePortalPagesOnly) {
    // The headers replace whatever the fresh request carried, so that the answer depends on the
    // row alone.
    const auto& c = GetParam();
    Request r = fresh_request();
    r.headers = c.headers;
    EXPECT_EQ(mv::from_portal_pages(r), c.own);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Origins,
    ::testing::Values(
        OriginCase{"fetch_same_origin", {{"sec-fetch-site", "same-origin"}, {"host", "10.0.0.5"}}, true},
        OriginCase{"fetch_same_origin_upper_case", {{"sec-fetch-site", "Same-Origin"}}, true},
        // A typed address, a bookmark, a link opened from a mail or chat program.
        OriginCase{"fetch_outside_any_page", {{"sec-fetch-site", "none"}, {"host", "10.0.0.5"}}, false},
        OriginCase{"fetch_outside_any_page_evil_origin",
                   {{"sec-fetch-site", "none"}, {"host", "10.0.0.5"}, {"origin", "http://evil.example"}},
                   false},
        OriginCase{"fetch_outside_any_page_own_referer",
                   {{"sec-fetch-site", "None"}, {"host", "10.0.0.5"}, {"referer", "http://10.0.0.5/page/ls"}},
                   false},
        OriginCase{"fetch_empty", {{"sec-fetch-site", ""}, {"host", "10.0.0.5"}, {"origin", "http://10.0.0.5"}}, false},
        OriginCase{"fetch_same_site", {{"sec-fetch-site", "same-site"}, {"host", "10.0.0.5:8080"}}, false},
        OriginCase{"fetch_cross_site", {{"sec-fetch-site", "cross-site"}}, false},
        // A browser that says cross-site is not believed on its Origin.
        OriginCase{"fetch_cross_site_own_origin",
                   {{"sec-fetch-site", "cross-site"}, {"host", "10.0.0.5"}, {"origin", "http://10.0.0.5"}},
                   false},
        OriginCase{"origin_same", {{"host", "10.0.0.5:8080"}, {"origin", "http://10.0.0.5:8080"}}, true},
        OriginCase{"origin_default_port", {{"host", "venue.local"}, {"origin", "http://VENUE.local:80"}}, true},
        OriginCase{"origin_other_port", {{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:9000"}}, false},
        OriginCase{"origin_other_host", {{"host", "10.0.0.5"}, {"origin", "http://10.0.0.6"}}, false},
        OriginCase{"origin_https", {{"host", "10.0.0.5"}, {"origin", "https://10.0.0.5"}}, false},
        OriginCase{"origin_null", {{"host", "10.0.0.5"}, {"origin", "null"}}, false},
        OriginCase{"origin_wins_over_referer",
                   {{"host", "10.0.0.5"}, {"origin", "http://evil.example"}, {"referer", "http://10.0.0.5/page/ls"}},
                   false},
        OriginCase{"referer_same", {{"host", "10.0.0.5"}, {"referer", "http://10.0.0.5/mod/ronde.page/A/1?x=1"}}, true},
        OriginCase{"referer_other_port", {{"host", "10.0.0.5"}, {"referer", "http://10.0.0.5:81/"}}, false},
        OriginCase{"referer_with_user", {{"host", "10.0.0.5"}, {"referer", "http://x@10.0.0.5/"}}, false},
        OriginCase{
            "referer_host_as_prefix", {{"host", "10.0.0.5"}, {"referer", "http://10.0.0.5.evil.example/"}}, false},
        OriginCase{"ipv6", {{"host", "[::1]:8080"}, {"origin", "http://[::1]:8080"}}, true},
        OriginCase{"ipv6_other_port", {{"host", "[::1]:8080"}, {"origin", "http://[::1]"}}, false},
        OriginCase{"bad_port", {{"host", "10.0.0.5:99999"}, {"origin", "http://10.0.0.5:99999"}}, false},
        OriginCase{"no_host", {{"origin", "http://10.0.0.5"}}, false},
        OriginCase{"nothing_to_tell", {{"host", "10.0.0.5"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The count goes up in the body, and an awaitable of this kind does not start until it is awaited.
// It therefore tells that the page really ran, not just that it was called. The text is taken by
// value, so it lives in the coroutine.
boost::asio::awaitable<Reply> protected_page(Request&, std::string rest, int* calls) {
    ++*calls;
    co_return mv::response_text("page " + rest);
}

TEST_F(Auth, NeedAuthRedirectsWithoutCallingTheHandler) {
    int calls = 0;
    // Adapts the helper to the signature the wrapper expects. The lambda is no coroutine itself;
    // it passes on the one it gets.
    std::function<boost::asio::awaitable<Reply>(Request&, std::string)> page = [&calls](Request& r, std::string rest) {
        return protected_page(r, std::move(rest), &calls);
    };
    auto guarded = mv::need_auth(page);

    Reply refused = mvtest::run_sync(guarded(request_, "x"));
    EXPECT_EQ(refused.status, 302);
    // The whole header list is compared, so the redirect carries the location and nothing else, in
    // particular no cookie.
    EXPECT_EQ(refused.headers, (mv::http::Pairs{{"Location", "/login"}}));
    EXPECT_EQ(calls, 0);

    Request logged = fresh_request(token_for(good_claims));
    EXPECT_EQ(mvtest::run_sync(guarded(logged, "x")).body, "page x");
    EXPECT_EQ(calls, 1);

    // The other kind of handler, with the request as its one argument; the wrapper takes both.
    mv::http::Handler plain = [](Request&) -> boost::asio::awaitable<Reply> { co_return mv::response_text("plain"); };
    EXPECT_EQ(mvtest::run_sync(mv::need_auth(plain)(logged)).body, "plain");

    mvtest::ConsoleCapture console;
    // The same decision for code that is not wrapped: a redirect to send back, or nothing when the
    // request is logged in.
    auto redirect = mv::assume_auth_ok(request_);
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 302);
    EXPECT_TRUE(console.has("redirect\n"));
    EXPECT_FALSE(mv::assume_auth_ok(logged));
}

TEST_F(Auth, NeedWriteAuthRefusesOtherPagesBeforeTheLogin) {
    int calls = 0;
    std::function<boost::asio::awaitable<Reply>(Request&, std::string)> write = [&calls](Request& r, std::string rest) {
        return protected_page(r, std::move(rest), &calls);
    };
    auto guarded = mv::need_write_auth(write);
    // Valid, so the refusal of the foreign page cannot be put down to the login.
    const std::string token = token_for(good_claims);

    Request foreign = fresh_request(token);
    foreign.target = "/mod/ronde.update?Ref1=1";
    // Added to the headers already there and not put in their place. Host and origin differ in the
    // port alone, 8080 against 9000, which is enough to make the page foreign.
    foreign.headers.insert(foreign.headers.end(), {{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:9000"}});
    mvtest::ConsoleCapture console;
    Reply refused = mvtest::run_sync(guarded(foreign, ""));
    // 403 and not the redirect to the login: a user who is already logged in would gain nothing
    // from logging in again.
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("écriture refusée"), std::string::npos) << refused.body;
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(console.has("!!!!ERROR:webauth: écriture refusée (origin http://127.0.0.1:9000)")) << console.text();

    // The opposite case, the portal's own page but no token. It passes the first check and is
    // stopped by the second, with the redirect.
    Request own_logged_out = fresh_request();
    own_logged_out.headers.emplace_back("sec-fetch-site", "same-origin");
    EXPECT_EQ(mvtest::run_sync(guarded(own_logged_out, "")).status, 302);
    EXPECT_EQ(calls, 0);

    Request own = fresh_request(token);
    own.headers.emplace_back("sec-fetch-site", "same-origin");
    EXPECT_EQ(mvtest::run_sync(guarded(own, "w")).body, "page w");
    EXPECT_EQ(calls, 1);
}

// ---- roles

class Roles : public Auth {
protected:
    // The base set-up comes first, since it prepares the settings, the event and the request's
    // session that these tests build on.
    void SetUp() override {
        Auth::SetUp();
        // The application folder is "lib" inside the temporary folder and the page goes into
        // "html" beside it, so a refusal shows this short text instead of a real page.
        web_.app->ctx.app_dir = (tmp_ / "lib").string();
        tmp_.write("html/no_access.htm", "no access [!who|-]");
    }
    // Writes into the session record itself. record() would not do here, as it returns a copy and
    // the change would be lost.
    void roles(const std::string& list) {
        auto rec = mv::get_zsession_cache(*request_.ctx->zuuid);
        (*rec)["user_roles"] = list;
    }
};

TEST_F(Roles, RoleListsCompareNamesExactly) {
    // The session has no roles yet. Asking adds an empty list to the record without marking it as
    // modified, so a mere question causes no change to be stored.
    EXPECT_FALSE(mv::is_role(request_, "admin"));
    EXPECT_EQ(record(request_)["user_roles"], "");
    EXPECT_EQ(record(request_)["!modified"], false);

    struct Case {
        std::string user, required;
        bool expected;
    };
    // Both lists are cut at "/", and one common name is enough. An empty list is one empty name,
    // so a user without roles matches "admin/", "/admin" and "a//b", each of which holds an empty
    // name, but not "admin". Names compare whole and by letter case: neither "Admin" nor "auto"
    // matches "admin/autor".
    for (const Case& c :
         {Case{"", "", true}, Case{"", "admin/", true}, Case{"", "/admin", true}, Case{"", "a//b", true},
          Case{"", "admin", false}, Case{"admin/autor", "validator/autor", true}, Case{"admin/autor", "Admin", false},
          Case{"admin/autor", "auto", false}}) {
        roles(c.user);
        EXPECT_EQ(mv::is_role(request_, c.required), c.expected) << c.user << " | " << c.required;
    }
}

TEST_F(Roles, NeedAccessShowsTheNoAccessPage) {
    int calls = 0;
    std::function<boost::asio::awaitable<Reply>(Request&, std::string)> page = [&calls](Request& r, std::string rest) {
        return protected_page(r, std::move(rest), &calls);
    };
    // Two steps: the role list gives a decorator, and the decorator gives the guarded handler.
    auto guarded = mv::need_access("admin/autor")(page);

    mvtest::ConsoleCapture console;
    Reply refused = mvtest::run_sync(guarded(request_, "x"));
    // The placeholder in the page has no value here, so the text after its bar, "-", is shown.
    EXPECT_EQ(refused.body, "no access -");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(console.has("need access admin/autor\n"));

    // One of the two roles is enough. The guarded handler is the same object as before, so the
    // roles are looked up for each call and not when wrapping.
    roles("autor");
    EXPECT_EQ(mvtest::run_sync(guarded(request_, "y")).body, "page y");
    EXPECT_EQ(calls, 1);
}

// Reversed from what the name suggests: nothing comes back when the role fits, and a reply still
// to be awaited comes back when it does not.
TEST_F(Roles, TestRoleGivesThePendingNoAccessReply) {
    roles("autor");
    EXPECT_FALSE(mv::test_role(request_));
    roles("");
    auto pending = mv::test_role(request_);
    ASSERT_TRUE(pending);
    // An awaitable can be moved but not copied, and it runs once. The no-access page is made here
    // and not when the role was tested.
    EXPECT_EQ(mvtest::run_sync(std::move(*pending)).body, "no access -");
}

boost::asio::awaitable<int> twice(int v) { co_return v * 2; }

// The wrapper must hand back what the wrapped function returns: a plain value stays plain and an
// awaitable stays awaitable. The static assertions settle this at compile time, the calls check
// the values.
TEST(NoWorryDecorator, KeepsTheKindOfTheWrappedFunction) {
    auto plain = mv::no_worry_decorator(std::function<int(int, int)>([](int a, int b) { return a - b; }));
    static_assert(std::is_same_v<decltype(plain(1, 2)), int>);
    // Subtraction shows a swap of the arguments, which a sum would hide: 5 - 3 is 2, the reverse
    // -2.
    EXPECT_EQ(plain(5, 3), 2);

    auto async = mv::no_worry_decorator(std::function<boost::asio::awaitable<int>(int)>(twice));
    static_assert(std::is_same_v<decltype(async(1)), boost::asio::awaitable<int>>);
    EXPECT_EQ(mvtest::run_sync(async(21)), 42);
}

}  // namespace
