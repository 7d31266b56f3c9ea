// The folders are the floors: the floors' table of docs/ARCHITECTURE.md (its rows lowest
// first, each with the floors it may use) is read, and every include of a floor's sources is
// checked against it. The build's list of folders follows the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

struct Floor {
    std::string name;             // the folder, "web"
    std::set<std::string> below;  // the floors it may use
};

std::string read_text(const fs::path& file) {
    std::ifstream is(file, std::ios::binary);
    if (!is) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream ss;
    ss << is.rdbuf();
    return ss.str();
}

std::vector<std::string> cells_of(const std::string& row) {
    std::vector<std::string> cells;
    std::size_t at = row.find('|');
    while (at != std::string::npos) {
        const std::size_t next = row.find('|', at + 1);
        if (next == std::string::npos) break;
        cells.push_back(row.substr(at + 1, next - at - 1));
        at = next;
    }
    return cells;
}

// The floors' table: the rows of the first table under "## Floors" whose first cell is a
// folder in backticks (`web/`); a floor's own may-use cell names the floors below it the same
// way. An error names what the table gets wrong: a floor that uses one not listed before it
// (the rows are lowest first) or one listed twice.
std::vector<Floor> read_floors(const std::string& markdown) {
    std::istringstream in(markdown);
    std::string line;
    bool in_section = false, in_table = false;
    std::vector<Floor> floors;
    const std::regex folder("`([a-z_]+)/`");
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("## ", 0) == 0) {
            if (in_section) break;
            in_section = line == "## Floors";
            continue;
        }
        if (!in_section) continue;
        if (line.rfind("|", 0) != 0) {
            if (in_table) break;
            continue;
        }
        in_table = true;
        const auto cells = cells_of(line);
        std::smatch m;
        if (cells.size() < 3 || !std::regex_search(cells.front(), m, folder) || m.position(0) != 1) continue;
        Floor floor{m[1].str(), {}};
        for (const auto& known : floors)
            if (known.name == floor.name) throw std::runtime_error("floor " + floor.name + " listed twice");
        const std::string& may_use = cells.back();
        for (auto it = std::sregex_iterator(may_use.begin(), may_use.end(), folder); it != std::sregex_iterator(); ++it) {
            const std::string used = (*it)[1].str();
            const bool listed_before =
                std::any_of(floors.begin(), floors.end(), [&](const Floor& f) { return f.name == used; });
            if (!listed_before)
                throw std::runtime_error("floor " + floor.name + " may use " + used + ", which is not a floor below it");
            floor.below.insert(used);
        }
        floors.push_back(std::move(floor));
    }
    if (floors.empty()) throw std::runtime_error("no floors' table under \"## Floors\"");
    return floors;
}

// Every include of a floor's sources that names a floor it may not use (a floor above it, or
// one below that its row does not name), and every include that leaves its folder by "..".
std::vector<std::string> climbing_includes(const fs::path& root, const std::vector<Floor>& floors) {
    std::map<std::string, const Floor*> by_name;
    for (const auto& floor : floors) by_name[floor.name] = &floor;
    const std::regex include(R"(^\s*#\s*include\s*["<]([^">]*)[">])");
    std::vector<std::string> found;
    for (const auto& floor : floors) {
        const fs::path folder = root / floor.name;
        if (!fs::is_directory(folder)) {
            found.push_back(floor.name + "/: the floor has no folder");
            continue;
        }
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const auto ext = entry.path().extension();
            if (entry.is_regular_file() && (ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".c"))
                files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::istringstream in(read_text(file));
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                const std::string target = m[1].str();
                const std::string where = fs::relative(file, root).string() + ":" + std::to_string(number) + ": ";
                if (target.rfind("../", 0) == 0 || target.find("/../") != std::string::npos) {
                    found.push_back(where + target + " (an include names its floor's folder from the root)");
                    continue;
                }
                const std::size_t slash = target.find('/');
                if (slash == std::string::npos) continue;
                const std::string named = target.substr(0, slash);
                if (named == floor.name || !by_name.count(named) || floor.below.count(named)) continue;
                found.push_back(where + target + " (" + floor.name + "/ may not use " + named + "/)");
            }
        }
    }
    return found;
}

// The folders that the build adds, in its order, from its add_floors function.
std::vector<std::string> build_floor_list(const std::string& cmake) {
    const std::regex list(R"(foreach\(dir ([a-z_ ]+)\))");
    std::smatch m;
    if (!std::regex_search(cmake, m, list)) throw std::runtime_error("no foreach(dir ...) in the build's floors");
    std::vector<std::string> dirs;
    std::istringstream in(m[1].str());
    for (std::string dir; in >> dir;) dirs.push_back(dir);
    return dirs;
}

const fs::path source_root{MV_SOURCE_DIR};

TEST(Floors, NoSourceOfAFloorIncludesAFloorItMayNotUse) {
    const auto floors = read_floors(read_text(source_root / "docs/ARCHITECTURE.md"));
    std::string report;
    for (const auto& line : climbing_includes(source_root, floors)) report += line + "\n";
    EXPECT_EQ(report, "");
}

TEST(Floors, TheBuildAddsTheFloorsInTheTablesOrder) {
    const auto floors = read_floors(read_text(source_root / "docs/ARCHITECTURE.md"));
    std::vector<std::string> table;
    for (const auto& floor : floors) table.push_back(floor.name);
    std::vector<std::string> build = build_floor_list(read_text(source_root / "cmake/Mirvane.cmake"));
    // The build's folders that are no floor (the test and demo tools) come after the floors.
    ASSERT_GE(build.size(), table.size());
    build.resize(table.size());
    EXPECT_EQ(build, table);
}

// A small house of three floors: the checks on a tree of the test's own.
const char* const small_table = R"(# House

## Floors

| floor | libraries | may use |
| --- | --- | --- |
| `base/` | `kit` | the C++ library only |
| `data/` | `store` | `base/` |
| `net/` | `server` (`base/` only) | `base/`; never data |
| `app/` | `main` | `net/`, `data/`, `base/` |

## Next

| `late/` | x | `app/` |
)";

TEST(Floors, AnIncludeOfAFloorNotBelowIsRefusedWhereverItStands) {
    struct Case {
        std::string file, text;
        std::vector<std::string> found;
    };
    const std::vector<Case> cases = {
        {"base/a.h", "#include \"base/b.h\"\n#include <vector>\n", {}},
        {"data/a.cpp", "#include \"base/kit.h\"\n", {}},
        {"app/main.cpp", "#include \"net/s.h\"\n#include \"data/s.h\"\n#include \"base/k.h\"\n", {}},
        {"base/a.h", "#include \"data/store.h\"\n", {"base/a.h:1: data/store.h (base/ may not use data/)"}},
        {"data/deep/a.cpp", "// x\n#include <app/main.h>\n", {"data/deep/a.cpp:2: app/main.h (data/ may not use app/)"}},
        {"net/s.cpp", "  #  include \"app/main.h\"\n", {"net/s.cpp:1: app/main.h (net/ may not use app/)"}},
        // Lower, but not named by the floor's row.
        {"net/s.cpp", "#include \"data/store.h\"\n", {"net/s.cpp:1: data/store.h (net/ may not use data/)"}},
        {"net/s.h", "#include \"../app/main.h\"\n",
         {"net/s.h:1: ../app/main.h (an include names its floor's folder from the root)"}},
        {"base/a.h", "#include \"base/../app/x.h\"\n",
         {"base/a.h:1: base/../app/x.h (an include names its floor's folder from the root)"}},
        // Not an include, or not a floor: left alone.
        {"base/a.h", "// #include \"app/main.h\"\nconst char* s = \"#include <app/x.h>\";\n", {}},
        {"base/a.h", "#include \"tests/support/x.h\"\n#include \"late/x.h\"\n", {}},
        {"base/notes.txt", "#include \"app/main.h\"\n", {}},
    };
    for (const auto& c : cases) {
        mvtest::TempDir root;
        for (const char* dir : {"base", "data", "net", "app"}) fs::create_directories(root / dir);
        root.write(c.file, c.text);
        EXPECT_EQ(climbing_includes(root.path(), read_floors(small_table)), c.found) << c.file << ": " << c.text;
    }
}

TEST(Floors, ATableThatIsNotLowestFirstOrLacksAFolderIsRefused) {
    EXPECT_THROW(read_floors("## Floors\n\n| `a/` | x | `b/` |\n| `b/` | y | nothing |\n"), std::runtime_error);
    EXPECT_THROW(read_floors("## Floors\n\n| `a/` | x | - |\n| `a/` | y | `a/` |\n"), std::runtime_error);
    EXPECT_THROW(read_floors("## Other\n\n| `a/` | x | - |\n"), std::runtime_error);
    EXPECT_NO_THROW(read_floors("## Floors\n\n| `a/` | x | - |\n| `b/` | y | `a/` |\n"));

    mvtest::TempDir root;
    fs::create_directories(root / "a");
    EXPECT_EQ(climbing_includes(root.path(), read_floors("## Floors\n\n| `a/` | x | - |\n| `b/` | y | `a/` |\n")),
              std::vector<std::string>{"b/: the floor has no folder"});
}

}  // namespace
