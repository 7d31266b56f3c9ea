#pragma once
// A fresh folder under the system's temporary folder, removed with its content at the end.
#include <filesystem>
#include <string>
#include <vector>

namespace mvtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes `content` to the file `name` (folders made as needed) and answers its path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);

// The writers' temporary files (mv::is_temporary_name) directly in `folder`.
std::vector<std::string> temporaries_in(const std::filesystem::path& folder);

// Runs with another working folder while it lives; the old one comes back at the end.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~WorkingFolder() { std::filesystem::current_path(old_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    std::filesystem::path old_;
};

}  // namespace mvtest
