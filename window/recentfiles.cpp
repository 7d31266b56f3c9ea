/*
 * Keeps the list of recently opened event files, newest first, in memory, in the window's menu and
 * in a JSON file. init_mru_data() has to run before the other window operations, as it sets the
 * path they save to. Both ways of choosing a file, the dialog and a menu entry, end in
 * open_event_file(), which calls update_recent_menu() only once the event serves. A file that is
 * refused therefore leaves the list and its order alone.
 */
#include "window/recentfiles.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/filekit.h"
#include "foundation/value.h"
#include "portal/portalsite.h"
#include "window/controlwindow.h"

namespace mv {
namespace fs = std::filesystem;

// ---- the list ----

std::vector<std::string> read_recent_files(const fs::path& mru_file) {
    // All or nothing: a missing file, bad JSON, a value that is not an array or a single entry
    // that is not a string gives an empty list, so the window can start whatever the file holds.
    try {
        std::ifstream in(mru_file, std::ios::binary);
        if (!in) return {};
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Value content = Value::parse(text);
        if (!content.is_array()) return {};
        std::vector<std::string> paths;
        for (const auto& item : content) {
            if (!item.is_string()) return {};
            paths.push_back(item.get<std::string>());
        }
        return paths;
    } catch (const std::exception&) {
        return {};
    }
}

void trim_recent_files(std::vector<std::string>& recent_files) {
    // The newest entries are at the front, so cutting the tail drops the oldest.
    if (recent_files.size() > max_mru) recent_files.resize(max_mru);
}

void put_on_top(std::vector<std::string>& recent_files, const std::string& filename) {
    // With {a, b, c}, putting c on top gives {c, a, b}. Paths are compared as text, so two
    // spellings of one file are two entries. `filename` must not refer to an element of the list,
    // because erase moves the elements before insert reads it.
    auto found = std::find(recent_files.begin(), recent_files.end(), filename);
    if (found != recent_files.end()) recent_files.erase(found);
    recent_files.insert(recent_files.begin(), filename);
}

std::string recent_files_json(const std::vector<std::string>& recent_files) {
    Value list = Value::array();
    for (const auto& path : recent_files) list.push_back(path);
    return list.dump(4, ' ', true);
}

void write_recent_files(const fs::path& mru_file, const std::vector<std::string>& recent_files) {
    std::string text;
    try {
        // The text is complete before the file is touched, so a list that cannot be turned into
        // JSON leaves the saved one in place.
        text = recent_files_json(recent_files);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot write " + mru_file.string() + ": " + e.what());
    }
    // Replaced in one step: a failed write or a power cut leaves the list as it was.
    try {
        replace_file(mru_file.string(), text);
    } catch (const std::system_error& e) {
        throw std::runtime_error("cannot write " + mru_file.string() + ": " + e.code().message());
    }
}

// ---- the window's operations ----

void MyApp::init_mru_data() {
    recent_files.clear();
    mru_file = get_datadir() / "app.json";
    recent_files = read_recent_files(mru_file);
}

void MyApp::insert_recent_menu() {
    trim_recent_files(recent_files);
    const std::string menu(recent_path);
    // The menu is emptied and rebuilt from the list, otherwise each update would add the entries a
    // second time.
    call({menu, "delete", "0", "end"});
    // Tk evaluates -command as a script, so list_text quotes the path: one with spaces or brackets
    // still arrives as a single argument.
    for (const auto& path : recent_files)
        call({menu, "add", "command", "-label", path, "-command", list_text({"::mv::open_recent", path})});
}

void MyApp::update_recent_menu(const std::string& filename) {
    put_on_top(recent_files, filename);
    call({std::string(status_labelm_path), "configure", "-text", filename});
    // Comes before the save because it also trims the list, which keeps the file within max_mru
    // entries.
    insert_recent_menu();
    // The event is served already: a list that cannot be saved changes nothing of it.
    try {
        write_recent_files(mru_file, recent_files);
    } catch (const std::exception& e) {
        console_line(std::string("!!!!ERROR liste des fichiers récents non enregistrée: ") + e.what());
    }
}

void MyApp::open_file_handler() {
    std::vector<std::string> words = {
        "tk_getOpenFile", "-filetypes",
        list_text({list_text({"Fichiers YAML", "*.yaml"}), list_text({"Tous les fichiers", "*.*"})})};
    // The dialog starts in the served event's folder.
    if (const Value dir = event_param("sys", "dir", Value()); dir.is_string()) {
        std::error_code ec;
        // The error code form does not throw, so a folder that has gone or cannot be read just
        // leaves the dialog at its default place.
        if (fs::is_directory(dir.get<std::string>(), ec))
            words.insert(words.end(), {"-initialdir", dir.get<std::string>()});
    }
    std::string chosen = call(words);
    // Tk answers an empty string when the dialog is cancelled; the event in service then stays.
    if (chosen.empty()) return;
    open_event_file(chosen);
}

void MyApp::open_recent_handler(const std::string& filename) {
    out("Ouverture du fichier :", filename);
    open_event_file(filename);
}

}  // namespace mv
