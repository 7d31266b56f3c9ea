// The "annonce" module: the announcement file of the event folder and the test text,
// answered through the "/mod" route of a real application that loads the module by key.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "eventdb/eventfile.h"
#include "foundation/settings.h"
#include "foundation/threadkit.h"
#include "support/tempdir.h"
#include "web/pagekit.h"
#include "web/web_fixture.h"

namespace {

namespace fs = std::filesystem;
using mvtest::Reply;

const std::string BOM = "\xEF\xBB\xBF";

// Whether `text` has the shape of `pattern`, where each '9' stands for one digit.
bool has_shape(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

class NoticePages : public ::testing::Test {
protected:
    void SetUp() override {
        mv::set_config_sys_section(tmp_.path() / "config.ini");
        tmp_.write("event.yaml", "event:\n  name: Open test\n");
        mv::load_event_info((tmp_.path() / "event.yaml").string(), true, true, false);
        web_.app->ctx.app_dir = (tmp_.path() / "lib").string();
        tmp_.write("html/pause.htm", "[!STATUS] [!func_name]");
        mv::add_route_path([](mvtest::Request& r) { return mv::mod_handler(r); }, "/mod");
        mv::add_route_path([](mvtest::Request& r) { return mv::dydef_handler(r); }, "/def");
    }
    void TearDown() override { mv::my_threads().global_pause = false; }

    mvtest::TempDir tmp_;
    mvtest::WebApp web_;
};

struct AnnounceCase {
    const char* name;
    std::optional<std::string> file;  // content of annonce.txt; none: no file
    std::string reply;
};

void PrintTo(const AnnounceCase& c, std::ostream* os) { *os << c.name; }

class AnnouncementFile : public NoticePages, public ::testing::WithParamInterface<AnnounceCase> {};

TEST_P(AnnouncementFile, AnswersTheTextOrNothing) {
    const auto& c = GetParam();
    if (c.file) tmp_.write("annonce.txt", *c.file);
    for (const char* path : {"/mod/annonce", "/mod/annonce/x/y", "/def/annonce.module"}) {
        Reply r = web_.get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u) << path;
        EXPECT_EQ(r.body, c.reply) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, AnnouncementFile,
    ::testing::Values(
        AnnounceCase{"missing", std::nullopt, ""}, AnnounceCase{"empty", "", ""},
        AnnounceCase{"several_lines", "Ronde 3 à 14h\nBuvette ouverte\n", "Ronde 3 à 14h\nBuvette ouverte\n"},
        AnnounceCase{"hash_disables_the_whole_file", "#Ronde 3 à 14h\nBuvette ouverte\n", ""},
        AnnounceCase{"hash_on_a_later_line_is_text", "Ronde 3\n#14h\n", "Ronde 3\n#14h\n"},
        AnnounceCase{"byte_order_mark_kept", BOM + "Ronde 3", BOM + "Ronde 3"},
        AnnounceCase{"byte_order_mark_before_hash", BOM + "#Ronde 3", BOM + "#Ronde 3"},
        AnnounceCase{"crlf_and_cr_become_lf", "a\r\nb\rc\r\n\r\nd", "a\nb\nc\n\nd"},
        AnnounceCase{"invalid_byte", "Ronde \xff 3", ""}, AnnounceCase{"overlong_form", "Ronde \xC0\xAF", ""},
        AnnounceCase{"surrogate", "Ronde \xED\xA0\x80", ""}, AnnounceCase{"cut_sequence_at_end", "Ronde \xC3", ""},
        AnnounceCase{"markup_is_plain_text", "<b>Ronde</b>", "<b>Ronde</b>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NoticePages, UnreadableFileAnswersNothing) {
    fs::create_directory(tmp_.path() / "annonce.txt");  // a folder where the file should be
    Reply r = web_.get("/mod/annonce");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
}

TEST_F(NoticePages, TestTextIsGreetingAndLocalTime) {
    for (const char* path : {"/mod/annonce.text", "/mod/annonce.text/a/b", "/def/annonce.text"}) {
        Reply r = web_.get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u) << path;
        EXPECT_TRUE(has_shape(r.body, "Bonjour annonce <br>9999-99-99 99:99:99")) << path << ": " << r.body;
    }
}

TEST_F(NoticePages, PauseAnswersThePausePageInstead) {
    tmp_.write("annonce.txt", "Ronde 3");
    mv::my_threads().global_pause = true;
    EXPECT_EQ(web_.get("/mod/annonce").body, "PAUSE PAGE annonce.module");
    EXPECT_EQ(web_.get("/mod/annonce.text").body, "PAUSE PAGE annonce.text");
    mv::my_threads().global_pause = false;
    EXPECT_EQ(web_.get("/mod/annonce").body, "Ronde 3");
}

}  // namespace
