/*
 * Keeps an ordered list of folders and loads shared libraries from it with dlopen. A static
 * initialiser sets up standard output, fills the list and then tries the hook library, in that
 * order, because the hook is looked up through the list. The list sits behind a mutex, and
 * load_library works on a copy of it, so the lock is not held while a library loads and that
 * library's own initialisers may call back into these functions.
 */
#include "foundation/bootpath.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

namespace mv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHookLibrary = "lib_env_ext";

struct SearchPath {
    std::mutex mutex;
    std::vector<fs::path> folders;
};

// A local static rather than a global, so the list exists whenever an initialiser first asks for
// it.
SearchPath& state() {
    static SearchPath value;
    return value;
}

void put_at(std::size_t place, fs::path folder) {
    auto& path = state();
    std::lock_guard lock(path.mutex);
    // Clamped so that place 1 on an empty list becomes 0 instead of pointing past the end. Nothing
    // removes duplicates: a folder added twice is listed twice.
    place = std::min(place, path.folders.size());
    path.folders.insert(path.folders.begin() + static_cast<std::ptrdiff_t>(place), std::move(folder));
}

bool is_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

// Hook libraries stay loaded for the life of the process.
std::vector<LoadedLibrary>& kept_libraries() {
    static std::vector<LoadedLibrary> kept;
    return kept;
}

std::mutex& kept_mutex() {
    static std::mutex m;
    return m;
}

bool is_bare_name(std::string_view name) {
    // Refusing '/' keeps a name from leading out of the folder searched, and refusing a null
    // character keeps c_str() from cutting the path short at dlopen.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::vector<std::string> file_names(std::string_view name) {
    std::string text(name);
    // "fedsite" gives "libfedsite.so", then "fedsite.so"; "x.so" is tried only as it stands.
    if (text.size() > 3 && text.ends_with(".so")) return {text};
    return {"lib" + text + ".so", text + ".so"};
}

// Standard output as a line-buffered stream; the platform's narrow text is UTF-8 already.
void prepare_stdout() {
    // This fails when the process was started with standard output closed, and the stream is then
    // left alone.
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) return;
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

[[maybe_unused]] const bool started_at_load = [] {
    prepare_stdout();
    update_path_import();
    return true;
}();

}  // namespace

fs::path bootpath_base_folder() {
    Dl_info info{};
    // Asks the loader which file holds this very function, so the answer does not depend on the
    // working folder or on how the program was started.
    if (::dladdr(reinterpret_cast<const void*>(&bootpath_base_folder), &info) == 0 || info.dli_fname == nullptr) {
        throw std::runtime_error("bootpath: cannot find the library's own file");
    }
    return fs::absolute(fs::path(info.dli_fname)).parent_path();
}

fs::path libraries_folder(const fs::path& base) { return base; }

std::vector<fs::path> search_path() {
    auto& path = state();
    std::lock_guard lock(path.mutex);
    return path.folders;
}

void set_search_path(std::vector<fs::path> folders) {
    auto& path = state();
    std::lock_guard lock(path.mutex);
    path.folders = std::move(folders);
}

void update_path_import() { update_path_import_in(bootpath_base_folder()); }

void update_path_import_in(const fs::path& base) {
    // Each insertion pushes the earlier ones back, so the order here is the reverse of the result:
    // for base "/app" the list starts "/app", "/app/.out", "/app/common".
    put_at(0, base / "common");
    put_at(0, libraries_folder(base));
    if (is_folder(base / ".out")) put_at(1, base / ".out");
    try {
        // The handle must move into the kept list, or its destructor would unload the hook at the
        // end of this block. Failures are swallowed because this also runs during static
        // initialisation, where an escaping exception ends the process.
        LoadedLibrary hook = load_library(kHookLibrary);
        std::lock_guard lock(kept_mutex());
        kept_libraries().push_back(std::move(hook));
    } catch (...) {
        // The hook is optional and nothing of it is used.
    }
}

void add_path_import(const fs::path& path1) { add_path_import_in(bootpath_base_folder(), path1); }

void add_path_import_in(const fs::path& base, const fs::path& path1) {
    fs::path folder = base / path1;
    // Second place keeps the front folder first, and a folder added later comes before those added
    // earlier.
    if (is_folder(folder)) put_at(1, std::move(folder));
}

LoadedLibrary::LoadedLibrary(void* handle, fs::path file) : handle_(handle), file_(std::move(file)) {}

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), file_(std::move(other.file_)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
    // Without this test, moving an object onto itself would close the library and keep the dead
    // handle.
    if (this != &other) {
        if (handle_ != nullptr) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        file_ = std::move(other.file_);
    }
    return *this;
}

LoadedLibrary::~LoadedLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

void* LoadedLibrary::symbol(const std::string& name) const {
    return handle_ == nullptr ? nullptr : ::dlsym(handle_, name.c_str());
}

LoadedLibrary load_library(std::string_view name) {
    std::string shown(name);
    if (!is_bare_name(name)) throw LibraryLoadError("not a library name: " + shown);
    // Folder order outweighs name order: "x.so" in the first folder wins over "libx.so" in the
    // second. Relative folders are skipped, since they would depend on the working folder.
    for (const auto& folder : search_path()) {
        if (!folder.is_absolute()) continue;
        for (const auto& file_name : file_names(name)) {
            fs::path file = folder / file_name;
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) continue;
            // RTLD_NOW makes an unresolved function fail here rather than at its first call;
            // RTLD_LOCAL keeps the library's symbols from serving others loaded later. A file that
            // fails to load ends the search, with no try at later folders.
            void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* why = ::dlerror();
                throw LibraryLoadError("cannot load " + file.string() + ": " +
                                       (why != nullptr ? why : "unknown error"));
            }
            return LoadedLibrary(handle, std::move(file));
        }
    }
    throw LibraryLoadError("no library named " + shown + " in the search path");
}

}  // namespace mv
