/*
 * Pairing-file names come from two routes. The settings route composes a name out of a section's
 * keys in get_dir_and_fname_tournoi, joins it to its folder and hands it back without checking
 * that the file exists. The list route reads a text file into lines, splits each into fields and
 * lets walk_list pass on only the entries whose file is there, so callers differ just in how they
 * resolve the third field and what they collect. Only get_cached_dict_tournoi_fname keeps an
 * answer between calls; the other list readers open their file again each time.
 */
#include "eventdb/tourneyfiles.h"

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/filekit.h"
#include "foundation/pathlayer.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"

namespace mv {
namespace {

constexpr std::string_view kDefaultList = "tournoi..list";
constexpr int kIniSections = 9;

std::string ini_dir() { return getcfg(SYS_SECTION, "ini_dir", ""); }

// A full path of either system stays as written; the answers keep the settings' text, and
// every look-up goes through the path layer.
std::string join_folder(std::string_view folder, std::string_view name) {
    // The empty-folder case must leave here, since out.back() below needs a non-empty string. It
    // also lets the pairs with an empty folder from get_dir_and_fname_tournoi come through
    // unchanged. Otherwise "/data" and "/data/" with "a.zedu" both give "/data/a.zedu".
    if (folder.empty() || pathlayer::is_full(name)) return std::string(name);
    std::string out(folder);
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

// Lines of a text file, each keeping its line end; "\r\n" and "\r" read as "\n".
std::vector<std::string> read_lines(const std::string& file) {
    std::ifstream in(pathlayer::absolute(file), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open tournament list " + file);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read tournament list " + file);
    const std::string text = unify_line_ends(buf.str());
    // The loop below ends every line with '\n', so the last one has to lose it again when the text
    // had none: "a\nb" becomes "a\n" and "b".
    const bool ends_line = !text.empty() && text.back() == '\n';
    std::vector<std::string> lines;
    for (const std::string_view line : split_lines(text)) lines.emplace_back(line).push_back('\n');
    if (!ends_line && !lines.empty()) lines.back().pop_back();
    return lines;
}

// Counts from 1, so `n` must never be 0. The answer refers into `fields` and lives no longer than
// that vector. A line that is too short throws, which ends the whole walk and loses what was
// gathered so far.
const std::string& field(const std::vector<std::string>& fields, std::size_t n, int line_no) {
    if (n > fields.size())
        throw std::runtime_error("tournament list line " + std::to_string(line_no) + ": field " + std::to_string(n) +
                                 " missing");
    return fields[n - 1];
}

bool is_file(const std::string& name) { return pathlayer::is_regular_file(pathlayer::absolute(name)); }

// One accepted line of a list file: its number, the line as read, its fields and file name.
struct ListLine {
    int number;
    // These references borrow locals of walk_list's loop, so a callback must copy whatever it
    // keeps beyond its own call.
    const std::string& text;
    const std::vector<std::string>& fields;
    const std::string& file;
};

// Walks a list file: skips lines without their first two fields, reports missing files with
// `report`, hands every line whose file exists to `take`.
void walk_list(const std::string& list_file, const std::function<std::string(const std::string&)>& file_of,
               const std::function<void(const ListLine&)>& report, const std::function<void(const ListLine&)>& take) {
    int number = 0;
    for (const std::string& line : read_lines(list_file)) {
        ++number;
        const auto fields = split_fields(line);
        // The number was raised before this test, so skipped lines still count and it stays the
        // position in the file. An empty first field skips the line before the second is asked
        // for, whereas a line with a single non-empty field throws.
        if (field(fields, 1, number).empty() || field(fields, 2, number).empty()) continue;
        const std::string file = file_of(field(fields, 3, number));
        const ListLine entry{number, line, fields, file};
        if (!is_file(file)) {
            report(entry);
            continue;
        }
        take(entry);
    }
}

void report_missing(const ListLine& l) {
    // The line's text still carries its own line break, so the file name normally shows on the
    // next console line.
    console_line("#####File not exist " + std::to_string(l.number) + ":" + l.text + " =>" + l.file);
}

Value read_title_map(const std::string& list_file, const std::function<std::string(const std::string&)>& file_of) {
    Value out = Value::object();
    // The title is asked for only once the file is known to exist: a line of four fields throws
    // when its file is there and is merely reported when it is not. A repeated title keeps the
    // last file.
    walk_list(list_file, file_of, report_missing,
              [&](const ListLine& l) { out[field(l.fields, 5, l.number)] = l.file; });
    return out;
}

std::shared_ptr<Value> read_cached_dict(std::string tournoi_list) {
    // The folder is read when the answer is first made and is not part of the argument, so a
    // cached answer keeps its paths even if ini_dir changes later.
    const std::string dir = ini_dir();
    return std::make_shared<Value>(
        read_title_map(join_folder(dir, tournoi_list), [&](const std::string& f) { return join_folder(dir, f); }));
}

const std::function<std::shared_ptr<Value>(std::string)>& cached_dict() {
    // A local static, so the wrapper is built once, on first use, and all callers share it.
    static const auto wrapped = zached("dict", std::function<std::shared_ptr<Value>(std::string)>(read_cached_dict));
    return wrapped;
}

std::string ini_section(int n) { return "Tournoi-" + std::to_string(n); }

}  // namespace

std::string get_source_fname(std::string_view entry) {
    // Three sources in falling priority. With source "3" the name comes from section "Tournoi-3",
    // under that section's own rules.
    std::string v = getcfg("pointage", entry, "");
    if (!v.empty()) return v;
    const std::string source = getcfg("pointage", "source", "0");
    if (source == "0") return join_folder(ini_dir(), "cumulatif-" + getcfg("Event", "abville", "") + ".zedu");
    return get_standard_tournoi_fname("Tournoi-" + source);
}

std::pair<std::string, std::string> get_dir_and_fname_tournoi(std::string_view tournoi_section) {
    const std::string dir = ini_dir();
    std::string f = getcfg(tournoi_section, "File", "");
    // The empty folder tells join_folder to leave the name as written, so a relative File is not
    // placed in ini_dir.
    if (!f.empty()) return {"", f};
    const std::string abville = getcfg("Event", "abville", "");
    if (abville.empty()) return {"", ""};
    const std::string no_homologation = getcfg(tournoi_section, "NoHomologation", "");
    if (no_homologation.empty()) return {"", ""};
    // Unlike the two keys before it, abrv may be empty: "12", "ville" and "A" give
    // "12-ville-A.zedu", and without abrv the name is "12-ville-.zedu".
    const std::string abrv = getcfg(tournoi_section, "abrv", "");
    return {dir, no_homologation + "-" + abville + "-" + abrv + ".zedu"};
}

std::string get_standard_tournoi_fname(std::string_view tournoi_section) {
    const auto [dir, name] = get_dir_and_fname_tournoi(tournoi_section);
    return join_folder(dir, name);
}

std::vector<std::string> get_ini_list_tournoi_fname() {
    std::vector<std::string> out;
    for (int n = 1; n <= kIniSections; ++n) {
        std::string name = get_standard_tournoi_fname(ini_section(n));
        // An incomplete section is passed over without ending the loop, so a gap in the numbering
        // does not hide later sections.
        if (!name.empty()) out.push_back(std::move(name));
    }
    return out;
}

Value get_ini_dict_tournoi_fname() {
    Value out = Value::object();
    for (int n = 1; n <= kIniSections; ++n) {
        const std::string section = ini_section(n);
        std::string name = get_standard_tournoi_fname(section);
        if (!name.empty()) out[getcfg(section, "Display1", "section")] = std::move(name);
    }
    return out;
}

Value get_cached_dict_tournoi_fname(const std::string& tournoi_list) { return *cached_dict()(tournoi_list); }

Value get_dict_tournoi_fname_not_used() { return get_cached_dict_tournoi_fname(std::string(kDefaultList)); }

Value get_list_tournoi_fname_not_used() {
    const std::string dir = ini_dir();
    // The two arrays run in parallel: entry i of "extra" describes entry i of "files". "Ord" is
    // the line number in the list file, so it can have gaps.
    Value out = {{"files", Value::array()}, {"extra", Value::array()}};
    walk_list(
        join_folder(dir, kDefaultList), [&](const std::string& f) { return join_folder(dir, f); },
        [](const ListLine& l) {
            console_line("#####File not exist " + std::to_string(l.number) + ":" + l.text + " :: " + l.file);
        },
        [&](const ListLine& l) {
            Value extra{{"Title", field(l.fields, 5, l.number)}, {"Ord", l.number}};
            out["files"].push_back(l.file);
            out["extra"].push_back(std::move(extra));
        });
    return out;
}

Value get_tournoi_list_not_used(const std::string& tournoi_list_full_name) {
    // The third field is used as it stands; a relative one is resolved by the path layer only for
    // the existence check, and the map keeps the text as read.
    return read_title_map(tournoi_list_full_name, [](const std::string& f) { return f; });
}

}  // namespace mv
