#pragma once
// Start-up of a process: standard output as a line-buffered UTF-8 stream, and the
// library search path with the system's folders in front, after which the optional
// start-up hook library "lib_env_ext" is loaded (failures ignored). Both run when this
// library is loaded.
//
// The search path is this library's own ordered list of folders; loading a library by
// name looks only in those folders, by absolute path (never in the working folder nor
// in the platform's default places).
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// The folder that holds this library's file (absolute).
std::filesystem::path bootpath_base_folder();

// The system's libraries folder within a base folder: the base folder itself, since the
// system's libraries sit beside this one.
std::filesystem::path libraries_folder(const std::filesystem::path& base);

// The current search path, first folder first.
std::vector<std::filesystem::path> search_path();
// Replaces the whole search path.
void set_search_path(std::vector<std::filesystem::path> folders);

// Puts, in front of the search path: the libraries folder, then base/".out" when it is a
// folder, then base/"common" (entered whether they exist or not, except ".out"); then
// loads "lib_env_ext" by name, ignoring any failure.
void update_path_import();
// The same for a given base folder.
void update_path_import_in(const std::filesystem::path& base);

// Puts base/path1 (path1 absolute: path1 itself) in second place on the search path when
// it is an existing folder; does nothing otherwise.
void add_path_import(const std::filesystem::path& path1);
void add_path_import_in(const std::filesystem::path& base, const std::filesystem::path& path1);

// The failure to load a library by name.
class LibraryLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A loaded library; unloaded when the last owner goes.
class LoadedLibrary {
public:
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    LoadedLibrary(LoadedLibrary&& other) noexcept;
    LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
    ~LoadedLibrary();

    // The absolute path the library was loaded from.
    const std::filesystem::path& file() const { return file_; }
    // The address of an exported symbol, or nullptr when the library has none.
    void* symbol(const std::string& name) const;

private:
    friend LoadedLibrary load_library(std::string_view name);
    LoadedLibrary(void* handle, std::filesystem::path file);
    void* handle_ = nullptr;
    std::filesystem::path file_;
};

// Loads the library `name` (a bare name such as "lib_env_ext" or "fedsite": the files
// "lib<name>.so", then "<name>.so", or `name` itself when it ends in ".so") from the first
// search-path folder that holds it. Throws LibraryLoadError when the name is not a bare
// file name, when no folder holds it, or when the file found cannot be loaded.
LoadedLibrary load_library(std::string_view name);

}  // namespace mv
