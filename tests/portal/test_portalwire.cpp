// The built server on a demo event, every route of the portal asked twice over a socket: by a
// browser that takes gzip and by one that does not. Both get the same status and the same
// bytes (the feed's time stamp masked); the text answers of 1 KB or more reach the first
// compressed, except those that show a secret beside what the request sent.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/gzipkit.h"
#include "support/httpclient.h"
#include "support/program.h"
#include "support/tempdir.h"
#include "tools/demoevent/demoevent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = mvtest::HttpAnswer;

// Times the server writes per request ("2026-03-14 15:09:26.535897": the feed's stamp, the
// announcement greeting's clock) as "<time>".
std::string masked(const std::string& body) {
    // In the shape a 'd' stands for one ASCII digit and every other character for itself. The 19
    // characters stop at the seconds, because the fraction varies in length and is taken
    // separately below.
    static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
    // Reads body without a bounds check: the caller must first make sure that 19 characters remain
    // from this position.
    auto fits = [&](std::size_t at) {
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const char c = body[at + i];
            if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
        }
        return true;
    };
    std::string out;
    std::size_t i = 0;
    while (i < body.size()) {
        if (i + shape.size() <= body.size() && fits(i)) {
            out += "<time>";
            i += shape.size();
            // A fraction of any length goes with its stamp, so "15:09:26.535897", "15:09:26.5" and
            // "15:09:26" all end as the same "<time>".
            if (i < body.size() && body[i] == '.')
                for (++i; i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]));) ++i;
        } else {
            out += body[i++];
        }
    }
    return out;
}

// The diagnostic echo's line of one request header, left out.
std::string without_line(std::string body, const std::string& name) {
    // The line break and the four blanks are part of the search, so the name is found only at the
    // start of an echoed line, not inside a value or as the tail of a longer header name.
    const std::size_t at = body.find("\n    " + name + ": ");
    if (at == std::string::npos) return body;
    // Erases from the break before the line up to the next break, which stays for the line that
    // follows. On a last line find gives npos, and erase stops at the end of the text.
    return body.erase(at, body.find('\n', at + 1) - at);
}

// An empty jar gives an empty string rather than a bare "Cookie:" header. Otherwise the line ends
// with its CRLF, so callers can append further headers directly.
std::string cookies_of(const std::map<std::string, std::string>& jar) {
    std::string text;
    for (const auto& [k, v] : jar) text += (text.empty() ? "" : "; ") + k + "=" + v;
    return text.empty() ? "" : "Cookie: " + text + "\r\n";
}

// A later cookie of the same name replaces the earlier one. Attributes are dropped, expiry
// included: "a=1; Path=/" has eq 1 and end 3, so one character is kept, "1". Without a ';' the
// length wraps to a huge number and substr stops at the end.
void keep_cookies(std::map<std::string, std::string>& jar, const Answer& a) {
    for (const auto& c : a.set_cookies) {
        const auto eq = c.find('=');
        const auto end = c.find(';');
        if (eq != std::string::npos) jar[c.substr(0, eq)] = c.substr(eq + 1, end - eq - 1);
    }
}

TEST(PortalWire, EveryRouteAnswersTheSameBytesCompressedOrNot) {
    mvtest::TempDir dir;
    const mvtest::ServerStart how = mvtest::installed_server_start(MIRVANE_EXE, dir.path(), dir / "event");
    mv::demoevent::EventOptions opt;
    opt.open_players = 120;
    opt.haley_players = 0;
    opt.rr_players = 6;
    opt.password = "Pw-wire-42";
    const auto event = mv::demoevent::write_demo_event(dir / "event", opt);
    dir.write("event/annonce.txt", "Ronde suivante à 14h30.\n");
    // An organiser's name with markup, quotes and an ampersand: each page shows it as text.
    const std::string name = R"(Open <U18> & "co" l'été)";
    const std::string name_in_page = "Open &lt;U18&gt; &amp; &quot;co&quot; l&#x27;été";
    {
        // The event file must be changed before the server starts. In a single-quoted YAML text
        // two apostrophes stand for one, so l''été is read as l'été.
        std::string yaml = mvtest::read_file(event.event_yaml);
        const std::string demo_name = "  name: \"Festival de démonstration\"\n";
        ASSERT_NE(yaml.find(demo_name), std::string::npos) << yaml;
        yaml.replace(yaml.find(demo_name), demo_name.size(), "  name: 'Open <U18> & \"co\" l''été'\n");
        dir.write("event/event.yaml", yaml);
    }

    auto console = [&] { return mvtest::console_log(how); };
    const mvtest::RunningServer server = mvtest::start_server(how);
    ASSERT_GT(server.pid, 0) << server.why;
    const auto port = static_cast<unsigned short>(server.port);
    // Declared after dir and therefore destroyed before it: the server is stopped before its
    // directory is removed, also when an ASSERT leaves the test early.
    const mvtest::StoppedAtEnd stop(server.pid);

    std::map<std::string, std::string> jar;
    keep_cookies(jar, mvtest::http_request(port, "GET", "/x2"));
    // User name and password go into the form body unencoded, so neither may hold '&', '+' or '%'.
    const Answer login = mvtest::http_request(port, "POST", "/login",
                                              cookies_of(jar) + "Content-Type: application/x-www-form-urlencoded\r\n",
                                              "username=" + event.user + "&password=" + event.password);
    ASSERT_EQ(login.status, 302) << console();
    keep_cookies(jar, login);
    ASSERT_TRUE(jar.count("zjeton"));

    struct Route {
        std::string method, target;
        bool secret = false;  // shows what the request sent beside a secret
        bool named = false;   // a page with the event's name in its title
    };
    // Unknown pages, tournaments and files are listed too: their answers must match in both forms
    // like the others.
    const std::vector<Route> routes = {
        {"GET", "/"},
        {"GET", "/page/home", false, true},
        {"GET", "/page/info", false, true},
        {"GET", "/page/ls", false, true},
        {"GET", "/page/pointage", false, true},
        {"GET", "/page/nothing"},
        {"GET", "/pairing/1", false, true},
        {"GET", "/getevent"},
        {"GET", "/connectors/jFileTree"},
        {"GET", "/login", true, true},
        {"GET", "/x2"},
        {"GET", "/y/a/b?q=1", true},
        {"GET", "/y2/c", true},
        {"GET", "/hi/abc"},
        {"GET", "/req?x=1"},
        {"GET", "/test"},
        {"GET", "/def/anything/else"},
        {"GET", "/mod/ronde.page/OPEN/6", false, true},
        {"GET", "/mod/ronde.tbl/OPEN/6"},
        {"GET", "/mod/ronde.tbl/OPEN/2"},
        {"GET", "/mod/ronde.tbl/NoSuch/1"},
        {"GET", "/mod/ronde"},
        {"GET", "/mod/zedu.players"},
        {"GET", "/mod/zedu.ronde/3"},
        {"GET", "/mod/zedu.ls_score/5"},
        {"GET", "/mod/zedu.player/3"},
        {"GET", "/mod/zedu.ronde_js/2"},
        {"GET", "/mod/zedu.dbinfo"},
        {"GET", "/mod/zedu.get_js"},
        {"GET", "/mod/annonce"},
        {"GET", "/mod/annonce.text"},
        {"GET", "/get_olist/"},
        {"GET", "/mod/pointe.get_olist_mono/joueurs"},
        {"GET", "/mod/nosuch.thing"},
        {"GET", "/rc/mirvane.css"},
        {"GET", "/rc/mirvane.zlair3.js"},
        {"HEAD", "/rc/mirvane.zlair3.js"},
        {"GET", "/rex/favicon.svg"},
        {"GET", "/ext/affichage.htm"},
        {"GET", "/rc/nothing.css"},
        {"GET", "/nowhere"},
    };
    int compressed = 0;
    for (const auto& r : routes) {
        SCOPED_TRACE(r.method + " " + r.target);
        // The jar is not updated in this loop, so both requests of a route carry the same cookies
        // and differ only in Accept-Encoding.
        const std::string cookies = cookies_of(jar);
        // Not const, because operator[] on the headers inserts an empty text for an absent one.
        // Two answers that both lack a type therefore compare equal.
        Answer plain = mvtest::http_request(port, r.method, r.target, cookies);
        Answer packed =
            mvtest::http_request(port, r.method, r.target, cookies + "Accept-Encoding: gzip, deflate, br\r\n");
        EXPECT_EQ(packed.status, plain.status);
        EXPECT_EQ(packed.headers["content-type"], plain.headers["content-type"]);
        EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
        EXPECT_EQ(plain.body.find(name), std::string::npos) << "the name as markup";
        if (r.named) {
            EXPECT_NE(plain.body.find(" · " + name_in_page + "</title>"), std::string::npos) << plain.body;
        }
        const bool gz = packed.headers.count("content-encoding") > 0;
        // A HEAD answer must announce the compression though it has no body. Nothing can be
        // unpacked or compared, so it leaves the loop here and is not counted in compressed.
        if (r.method == "HEAD") {
            EXPECT_TRUE(gz);
            EXPECT_EQ(packed.body, "");
            continue;
        }
        std::string body = packed.body;
        if (gz) {
            EXPECT_EQ(packed.headers["content-encoding"], "gzip");
            // Unpacking is limited to 64 MiB. A body that fails to unpack becomes a marker text,
            // so the comparison below reports it and the loop goes on.
            body = mv::gzip::decompress(packed.body, 64u << 20).value_or("<not a gzip body>");
            ++compressed;
        }
        std::string expected = masked(plain.body);
        // The echo of the request shows the one header that differs.
        if (r.target.rfind("/y", 0) == 0) body = without_line(body, "accept-encoding");
        // Both sides are masked because the two requests are served at different moments.
        EXPECT_EQ(masked(body), expected);
        const std::string type = plain.headers["content-type"];
        const bool text = type.rfind("text/", 0) == 0 || type.rfind("application/json", 0) == 0 ||
                          type.rfind("image/svg+xml", 0) == 0;
        // Checked in both directions: a text answer of 1023 bytes must stay plain, one of 1024
        // must be compressed unless marked secret. The size is that of the uncompressed body.
        EXPECT_EQ(gz, text && !r.secret && plain.body.size() >= 1024) << plain.body.size() << " bytes of " << type;
        // A secret answer is the same whatever the browser accepts, so it must not name a header
        // it varies by.
        if (r.secret) {
            EXPECT_EQ(packed.headers.count("vary"), 0u);
        }
    }
    // Keeps the test from passing on bodies that were hardly ever compressed.
    EXPECT_GE(compressed, 10) << console();

    // HEAD is answered as GET without the body: the same status, type, tag and length (the
    // feed's length but for its stamp, whose fraction of a second may be written shorter).
    struct Head {
        std::string target;
        // Bytes by which the two lengths may differ: 7 is a point and six digits, as in ".535897",
        // present in one stamp and absent from the other.
        std::size_t slack;
    } heads[] = {{"/page/home", 0}, {"/pairing/1", 0}, {"/mod/ronde.tbl/OPEN/6", 7}};
    for (const auto& h : heads) {
        SCOPED_TRACE("HEAD " + h.target);
        const std::string cookies = cookies_of(jar);
        Answer get = mvtest::http_request(port, "GET", h.target, cookies);
        Answer head = mvtest::http_request(port, "HEAD", h.target, cookies);
        ASSERT_EQ(get.status, 200);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]);
        EXPECT_EQ(head.headers["etag"], get.headers["etag"]);
        // The leading "0" makes an absent header read as 0 instead of making stoul throw; the last
        // check then reports it. "05120" is still 5120, as stoul reads base 10 by default.
        const std::size_t length = std::stoul("0" + head.headers["content-length"]);
        // The slack is added on either side rather than subtracted, since unsigned sizes would
        // wrap below zero. With slack 0 the two checks together demand equal lengths.
        EXPECT_LE(length, get.body.size() + h.slack);
        EXPECT_GE(length + h.slack, get.body.size());
        EXPECT_GT(length, 0u);
    }
}

}  // namespace
