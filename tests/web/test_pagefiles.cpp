/*
 * Checks how a page name becomes a reply: the file is looked up in the program folder and then the
 * output folder, its placeholders are filled, and the reply gets headers by which a browser can
 * revalidate it. The values come from a map given by the caller and from the zones of the
 * request's ZBuffer, which the tests fill directly or by loading a zone file. That buffer is the
 * state the steps share, so zones have to be filled before the page that shows them is rendered.
 * Names that would lead out of the page folder must be refused before a file is read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <unistd.h>

#include "support/tempdir.h"
#include "web/pagefiles.h"
#include "web/replycoding.h"
#include "web/web_fixture.h"

namespace {

namespace fs = std::filesystem;
using mv::Value;

// A program folder (its libraries in "lib", its pages in "html"), an output folder, and a
// request whose context holds a fresh ZBuffer.
class PageFiles : public ::testing::Test {
protected:
    // app_dir is the "lib" folder, yet pages are looked up in "html" beside it, under the same
    // parent. out_dir stays unset until a test sets it.
    PageFiles() {
        app_.ctx.app_dir = (tmp_ / "prog" / "lib").string();
        request_.ctx = std::make_shared<mv::http::RequestCtx>();
        buf_ = std::make_shared<mv::ZBuffer>();
        // The request and the fixture share one buffer, so what a test puts in buf_ is seen by
        // rendering, and loaded zones can be read back from buf_.
        request_.ctx->buf = buf_;
    }
    fs::path prog_html(const std::string& name) { return tmp_ / "prog" / "html" / name; }
    fs::path out_html(const std::string& name) { return tmp_ / "out" / "html" / name; }
    void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // Binary mode keeps the \r\n of the test texts as written. The temporary stream closes at
        // the end of the statement, so the file is complete before it is read.
        std::ofstream(file, std::ios::binary) << text;
    }
    std::string render(const std::string& name, Value extra = Value::object()) {
        return mvtest::run_sync(mv::render_htmlfile(app_, request_, name, extra)).body;
    }

    mvtest::TempDir tmp_;
    mvtest::WebApp web_;
    mv::http::AppBase app_;
    mvtest::Request request_;
    std::shared_ptr<mv::ZBuffer> buf_;
};

TEST_F(PageFiles, ProgramFolderFirstThenOutputFolder) {
    write(prog_html("index.htm"), "prog");
    write(out_html("index.htm"), "out");
    write(out_html("only_out.htm"), "out only");
    EXPECT_EQ(mv::search_filename(app_, "html", "index.htm"), prog_html("index.htm").string());
    EXPECT_EQ(mv::search_filename(app_, "html", "only_out.htm"), prog_html("only_out.htm").string())
        << "without out_dir the program folder's path is answered";

    // From here on the output folder is searched too, but only for what the program folder lacks:
    // index.htm exists in both and still gives "prog".
    app_.ctx.out_dir = (tmp_ / "out").string();
    EXPECT_EQ(render("index.htm"), "prog");
    EXPECT_EQ(render("only_out.htm"), "out only");
    // A name found in neither folder is answered with the output folder's path, without an error;
    // it is the rendering that fails.
    EXPECT_EQ(mv::search_filename(app_, "html", "nowhere.htm"), out_html("nowhere.htm").string());
    EXPECT_THROW(render("nowhere.htm"), std::system_error);
}

TEST_F(PageFiles, NamesThatLeaveTheFolderAreRefused) {
    write(tmp_ / "prog" / "secret.htm", "secret");
    write(prog_html("sub/page.htm"), "sub");
    // The first link lies inside "html" but leads out of it and must be refused, while the second
    // leads to a page within it and is allowed. What counts is where the link ends.
    fs::create_symlink(tmp_ / "prog" / "secret.htm", prog_html("link.htm"));
    fs::create_symlink(prog_html("sub/page.htm"), prog_html("inner.htm"));
    // A file that is merely missing does not make search_filename throw, as the test above shows,
    // so each exception here is a refusal.
    for (const char* bad : {"../secret.htm", "/etc/passwd", "C:secret.htm", "sub/../../secret.htm", "sub\\page.htm", "",
                            "./index.htm", "sub//page.htm", "link.htm", "a b.htm", "page.htm\n"}) {
        EXPECT_THROW(mv::search_filename(app_, "html", bad), mv::PageFileError) << bad;
    }
    EXPECT_THROW(render("../secret.htm"), mv::PageFileError);
    EXPECT_EQ(render("sub/page.htm"), "sub");
    EXPECT_EQ(render("inner.htm"), "sub") << "a link that stays inside is followed";
}

TEST_F(PageFiles, PageNamesFromUrls) {
    // A page name is a single path segment: a dot is allowed inside it but not in front, and
    // separators, blanks and non-ASCII letters are refused.
    for (const char* good : {"home", "ls", "pairing-2", "a_b.c"}) EXPECT_TRUE(mv::is_page_name(good)) << good;
    for (const char* bad : {"", ".hidden", "..", "a/b", "a\\b", "x<y", "é", "a b"})
        EXPECT_FALSE(mv::is_page_name(bad)) << bad;
}

TEST_F(PageFiles, TemplateIsFilledFromZonesExtraAndDefaults) {
    // One placeholder for each source: title has no value and takes its default, menu comes from a
    // zone, who from the caller's map. The line ends \r\n and a lone \r both come out as \n.
    write(prog_html("index.htm"), "<t>[!title|Home]</t>\r\n<b>[!menu]</b>\r[!who|?]\n");
    buf_->outz("menu", "M");
    EXPECT_EQ(render("index.htm", Value{{"who", 3}}), "<t>Home</t>\n<b>M</b>\n3\n");
    // A null map counts as an empty one, so who falls back to "?" while the zone is still used.
    mvtest::Reply reply = mvtest::run_sync(mv::render_htmlfile(app_, request_, "index.htm", Value(nullptr)));
    EXPECT_EQ(reply.body, "<t>Home</t>\n<b>M</b>\n?\n");
    EXPECT_NE(reply.content_type.find("text/html"), std::string::npos);
}

TEST_F(PageFiles, ZoneFileSplitsLinesIntoZones) {
    // Blanks around a zone name are dropped, so "  head " opens "head". A marker with a blank in
    // front or in capitals is plain text, an empty name leads back to the default zone, and naming
    // "head" again appends to it. The last line has no line end and gets none.
    write(prog_html("p.zone.htm"),
          "before\r\n"
          "!!zone:  head \t\r\n"
          "h1 [!x]\n"
          " !!zone:notmarker\n"
          "!!ZONE:upper\n"
          "!!zone:\n"
          "back in default\n"
          "!!zone:head\n"
          "h2 [!x|d]");
    mv::load_zone_file(app_, request_, "p.zone.htm", Value{{"x", "X"}});
    EXPECT_EQ(buf_->get_zone(""), "before\nback in default\n");
    EXPECT_EQ(buf_->get_zone("head"), "h1 X\n !!zone:notmarker\n!!ZONE:upper\nh2 X");
    EXPECT_EQ(buf_->current_zone(), "") << "loading does not move the current zone";
}

TEST_F(PageFiles, ZoneFileLinesSeeZonesAsTheyAreWhenLoaded) {
    // Zone "first" is complete when the line in "second" is filled, so its text goes in with its
    // line break: "<F\n>".
    write(prog_html("a.zone.htm"), "!!zone:first\nF\n!!zone:second\n<[!first]>\n");
    write(prog_html("plain.zone.htm"), "one\ntwo\n");
    mv::load_zone_file(app_, request_, "a.zone.htm");
    EXPECT_EQ(buf_->get_zone("second"), "<F\n>\n");
    mv::load_zone_file(app_, request_, "plain.zone.htm");
    EXPECT_EQ(buf_->get_zone(""), "one\ntwo\n");
    EXPECT_THROW(mv::load_zone_file(app_, request_, "missing.zone.htm"), std::system_error);
}

TEST_F(PageFiles, PausePageAddsStatusToTheCallersMap) {
    write(prog_html("pause.htm"), "[!STATUS] [!path] [!func_name] [!data]");
    // The caller's STATUS is overwritten, in the caller's own map.
    Value extra = {{"path", "p/q"}, {"func_name", "p"}, {"data", "q"}, {"STATUS", "old"}};
    mvtest::Reply reply = mvtest::run_sync(mv::render_pausepage(app_, request_, extra));
    EXPECT_EQ(reply.body, "PAUSE PAGE p/q p q");
    EXPECT_EQ(extra["STATUS"], "PAUSE PAGE");
    // Without a map, a placeholder with neither value nor default shows its name, as in "?path.".
    EXPECT_EQ(mvtest::run_sync(mv::render_pausepage(app_, request_)).body, "PAUSE PAGE ?path. ?func_name. ?data.");
}

TEST_F(PageFiles, RequestWithoutPageBufferFails) {
    write(prog_html("index.htm"), "x");
    // This request was given no ZBuffer, which has to end in an exception even though the page
    // exists.
    mvtest::Request bare;
    EXPECT_THROW(mvtest::run_sync(mv::render_htmlfile(app_, bare, "index.htm")), std::logic_error);
}

// A page's validators follow what it shows: the same page keeps its tag, a change gets a
// new one, going back to an earlier text its old one. It has no date: a date cannot tell
// two texts of the same second apart, and an If-Modified-Since alone would then be answered
// 304 for a page the browser was not shown.
TEST_F(PageFiles, RenderedPageValidatorsFollowWhatItShows) {
    // The process id gives test processes running at the same time different addresses.
    request_.target = "/page/validators-" + std::to_string(::getpid());
    // Writes the text, renders it, checks the headers and returns the tag, so the calls below can
    // compare tags between versions of one page.
    auto page = [&](const std::string& text) {
        write(prog_html("v.htm"), text);
        mvtest::Reply r = mvtest::run_sync(mv::render_htmlfile(app_, request_, "v.htm"));
        const auto* tag = r.header("ETag");
        const auto* policy = r.header("Cache-Control");
        EXPECT_TRUE(tag && policy);
        EXPECT_EQ(r.header("Last-Modified"), nullptr);
        EXPECT_EQ(policy ? *policy : "", "no-cache");
        // Revalidated by its tag; by a date alone, never.
        struct Check {
            const char* header;
            std::string value;
            int status;
        };
        // The date lies far in the future: if dates were honored the answer would be 304, so
        // status 200 shows that the date is ignored.
        for (const Check& c : {Check{"if-none-match", tag ? *tag : "", 304},
                               Check{"if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT", 200}}) {
            mvtest::Request again;
            again.method = "GET";
            again.headers = {{c.header, c.value}};
            // finish_reply changes the reply it is given, so each check works on its own copy.
            mvtest::Reply sent = r;
            mv::http::KeptFiles kept;
            EXPECT_FALSE(mv::http::finish_reply(again, sent, kept)) << "a page waits for no compression";
            EXPECT_EQ(sent.status, c.status) << c.header;
        }
        return tag ? *tag : "";
    };
    const std::string first = page("<p>one</p>");
    EXPECT_EQ(page("<p>one</p>"), first);
    const std::string second = page("<p>two</p>");
    EXPECT_NE(second, first);
    EXPECT_EQ(page("<p>one</p>"), first);
    // Another address showing the same text has the same tag.
    request_.target += "/other";
    EXPECT_EQ(page("<p>one</p>"), first);
}

}  // namespace
