// The threads' table of docs/ARCHITECTURE.md (its "Threads" section) against the code's
// table of every kind of thread, row for row.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/threadname.h"

namespace {

// The names in the first column of the table under "## Threads" ("file:<key>" read as
// "file:"), in their order.
std::vector<std::string> names_in_notes(const std::string& markdown) {
    std::istringstream in(markdown);
    std::string line;
    bool in_section = false;
    std::vector<std::string> names;
    const std::regex row(R"(^\| `([^`<]+)(<[a-z]+>)?` \|)");
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            if (in_section) break;
            in_section = line == "## Threads";
            continue;
        }
        std::smatch m;
        if (in_section && std::regex_search(line, m, row)) names.push_back(m[1].str());
    }
    return names;
}

TEST(Threads, TheNotesListTheCodesKindsOfThreadRowForRow) {
    std::ifstream file(std::string(MV_SOURCE_DIR) + "/docs/ARCHITECTURE.md", std::ios::binary);
    ASSERT_TRUE(file) << "no docs/ARCHITECTURE.md";
    std::ostringstream text;
    text << file.rdbuf();
    std::vector<std::string> in_code;
    for (const std::string_view name : mv::kThreadNames) in_code.emplace_back(name);
    EXPECT_EQ(names_in_notes(text.str()), in_code);
}

}  // namespace
