#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/bootpath.h"
#include "foundation/threadkit.h"
#include "support/tempdir.h"
#include "web/pagekit.h"
#include "web/web_fixture.h"

namespace {

namespace fs = std::filesystem;
using mv::Value;

// The "/mod" and "/def" routes on a real application, the stand-in "annonce" module alone
// on the library search path, and a program folder holding the pause page.
class Dispatch : public ::testing::Test {
protected:
    // The old search path must be saved before it is replaced, or teardown would restore the test
    // folder. The application folder is set to "lib" while the page goes to "html" beside it, so
    // the template is looked up relative to the parent.
    void SetUp() override {
        saved_path_ = mv::search_path();
        mv::set_search_path({fs::path(MV_TEST_PLUGIN_DIR)});
        web_.app->ctx.app_dir = (tmp_.path() / "lib").string();
        tmp_.write("html/pause.htm", "[!STATUS]|[!path]|[!func_name]|[!data]");
        mv::add_route_path([](mvtest::Request& r) { return mv::mod_handler(r); }, "/mod");
        mv::add_route_path([](mvtest::Request& r) { return mv::dydef_handler(r); }, "/def");
    }
    // Runs after a failed assertion too, so a test that stops while paused does not leave later
    // tests paused.
    void TearDown() override {
        mv::my_threads().global_pause = false;
        mv::set_search_path(saved_path_);
    }

    // Declared before the application, so the folder is destroyed after it.
    mvtest::TempDir tmp_;
    mvtest::WebApp web_;
    std::vector<fs::path> saved_path_;
};

struct DispatchCase {
    const char* name;
    std::string path;
    int status;
    std::string body;  // the reply's body; for 404 the reason
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class DispatchTable : public Dispatch, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTable, AnswersByTheModulesTable) {
    const auto& c = GetParam();
    mvtest::Reply reply = web_.get(c.path);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 404) {
        EXPECT_EQ(reply.reason, c.body);
    } else {
        EXPECT_EQ(reply.body, c.body);
    }
}

// The first slash ends the name and the rest is data: "annonce.text/A/5" calls text with "A/5".
// Without a dot the function is "module", so an empty path reports ".module". On /def an unknown
// name is echoed with status 200, not refused.
INSTANTIATE_TEST_SUITE_P(
    Urls, DispatchTable,
    ::testing::Values(
        DispatchCase{"key_alone_calls_module", "/mod/annonce", 200, "module:"},
        DispatchCase{"function_and_rest", "/mod/annonce.text/A/5", 200, "text:A/5"},
        DispatchCase{"third_part_ignored", "/mod/annonce.text.zz/r", 200, "text:r"},
        DispatchCase{"second_name_form", "/mod/annonce.other", 200, "other:"},
        DispatchCase{"hreq_form_first", "/mod/annonce.both", 200, "hreq_both:"},
        DispatchCase{"missing_function", "/mod/annonce.x.y", 404, "Func annonce.x.y not exist"},
        DispatchCase{"module_not_loadable", "/mod/pointe", 404, "Func pointe.module not exist"},
        DispatchCase{"unknown_key", "/mod/nokey.f", 404, "Func nokey.f not exist"},
        DispatchCase{"empty_path", "/mod/", 404, "Func .module not exist"},
        DispatchCase{"path_text_is_no_file_name", "/mod/..%2f..%2fetc.passwd", 404,
                     "Func ..%2f..%2fetc.passwd not exist"},
        DispatchCase{"request_steps_ran_first", "/mod/annonce.ctx", 200, "ctx:zuuid"},
        DispatchCase{"def_module_function", "/def/annonce.text/x", 200, "text:x"},
        DispatchCase{"def_unknown_echo", "/def/zzz", 200,
                     R"({"status": "test", "path": "zzz", "func_name": "zzz", "data": ""})"},
        DispatchCase{"def_reaches_dydef", "/def/dydef/annonce.text", 200, "text:"},
        DispatchCase{"def_reaches_mod_with_route_path", "/def/mod/annonce.text", 404, "Func mod.module not exist"},
        DispatchCase{"def_reaches_multi_static", "/def/multi_static/a.css", 404, "Could not find file:a.css."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, FunctionThatIsNotAsynchronousIsRefusedWithAConsoleLine) {
    {
        // The inner scope ends this capture before the next one begins.
        mvtest::ConsoleCapture console;
        EXPECT_EQ(web_.get("/mod/annonce.sync").reason, "Func annonce.sync not exist");
        EXPECT_TRUE(console.has("!!!!ERROR annonce.sync must be async\n"));
    }
    mvtest::ConsoleCapture console;
    mvtest::Reply reply = web_.get("/def/get_func/x");
    EXPECT_TRUE(console.has("!!!!ERROR get_func must be async\n"));
    // On /def the refused function falls through to the echo, with "x" split off as data.
    EXPECT_EQ(reply.body, R"({"status": "test", "path": "get_func/x", "func_name": "get_func", "data": "x"})");
}

TEST_F(Dispatch, PauseAnswersThePausePageOnModOnly) {
    mv::my_threads().global_pause = true;
    // No module "xyz" is set up, yet the answer is 200: the pause is checked before the function
    // is looked up.
    mvtest::Reply paused = web_.get("/mod/xyz.f");
    EXPECT_EQ(paused.status, 200);
    EXPECT_EQ(paused.body, "PAUSE PAGE|xyz.f|xyz.f|");
    EXPECT_EQ(web_.get("/mod/annonce.text/a/b").body, "PAUSE PAGE|annonce.text/a/b|annonce.text|a/b");
    EXPECT_EQ(web_.get("/mod/annonce").body, "PAUSE PAGE|annonce|annonce.module|");
    EXPECT_EQ(web_.get("/def/annonce.text/x").body, "text:x") << "no pause on /def";

    // URL text is escaped on the page and cannot bring in markers.
    mvtest::Reply hostile = web_.get("/mod/<b>.f/[!path][!path]");
    // Escaping the opening bracket alone is enough to stop "[!path]" from being filled in as a
    // marker.
    EXPECT_EQ(hostile.body, "PAUSE PAGE|&lt;b&gt;.f/&#91;!path]&#91;!path]|&lt;b&gt;.f|&#91;!path]&#91;!path]");

    mv::my_threads().global_pause = false;
    EXPECT_EQ(web_.get("/mod/annonce.text/a").body, "text:a");
}

TEST_F(Dispatch, GetFuncHandlerForms) {
    EXPECT_TRUE(mv::get_func_handler("annonce.text"));
    EXPECT_TRUE(mv::get_func_handler("dydef"));
    EXPECT_FALSE(mv::get_func_handler("href")) << "page kit functions need a handler name form";
    EXPECT_FALSE(mv::get_func_handler("annonce.nothing"));
    EXPECT_FALSE(mv::get_func_handler("test.module")) << "module not on the search path";
}

TEST_F(Dispatch, MultiStaticLooksInEachFolderAndStaysInside) {
    tmp_.write("one/a.css", "A1");
    tmp_.write("two/a.css", "A2");
    tmp_.write("two/b.css", "B2");
    tmp_.write("secret.txt", "S");
    // The link's name lies inside the folder but its target does not, so checking the URL text
    // alone would let it through.
    fs::create_symlink(tmp_.path() / "secret.txt", tmp_.path() / "two" / "link.txt");
    const std::string one = (tmp_.path() / "one").string();
    const std::string two = (tmp_.path() / "two").string();
    mv::add_static_multipath(nullptr, "/ext", one);
    // A second call for the same prefix appends its folders. Order decides: a.css is in both, and
    // "one" answers with A1.
    mv::add_static_multipath(nullptr, "/ext", std::vector<std::string>{two});
    EXPECT_EQ(mv::static_paths("ext"), (std::vector<std::string>{one, two}));

    // The file found, as the reply carries it on its way out.
    auto file_of = [&](const std::string& url) {
        mvtest::Reply r = web_.get(url);
        return r.status == 200 ? r.body : "status " + std::to_string(r.status) + " " + r.reason;
    };
    EXPECT_EQ(file_of("/ext/a.css"), "A1");
    EXPECT_EQ(file_of("/ext/b.css"), "B2");
    EXPECT_EQ(file_of("/ext/none.css"), "status 404 Not Found") << "the last folder's candidate, missing";
    // The file does exist one level above both folders, so a plain join of folder and name would
    // find it.
    EXPECT_EQ(file_of("/ext/../secret.txt"), "status 404 Could not find file:../secret.txt.");
    EXPECT_EQ(file_of("/ext/link.txt"), "status 404 Could not find file:link.txt.");
    EXPECT_EQ(file_of("/ext/"), "status 404 Could not find file:.");
}

TEST(LinkBuilders, FixedFrame) {
    EXPECT_EQ(mv::href("/x", 5), " <a href=\"/x\">5</a>   ");
    // The frame is 19 characters: 10 before the address, 2 between, 4 to close the tag and 3
    // trailing spaces. "/x" and "5" add 3, giving 22.
    EXPECT_EQ(mv::href("/x", 5).size(), 19u + 2u + 1u);
    EXPECT_EQ(mv::href_path(12, "pl"), " <a href=\"/pl/12\">12</a>   ");
    EXPECT_EQ(mv::get_odetail_link("R7"), " <a href=\"/get_odetail/R7\">R7</a>   ");
}

}  // namespace
