/*
 * Makes a uniquely named scratch folder for a test, fills it with files, and offers helpers that
 * read a file back or list leftover temporaries.
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "foundation/filekit.h"

namespace mvtest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mvtest-XXXXXX").string();
    // mkdtemp creates the folder and replaces the X's in place, so pattern then holds the real
    // name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream os(file, std::ios::binary);
    os << content;
    if (!os) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream is(file, std::ios::binary);
    std::ostringstream ss;
    ss << is.rdbuf();
    return ss.str();
}

std::vector<std::string> temporaries_in(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    // An unreadable or missing folder ends the loop at once and gives an empty list.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (mv::is_temporary_name(it->path().filename().string())) found.push_back(it->path().filename().string());
    return found;
}

}  // namespace mvtest
