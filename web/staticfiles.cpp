/*
 * Maps file names to content types and opens the static files of a folder, refusing names that
 * could step out of it. A request path is first reduced by inner_name, then opened through the
 * folder, and the open descriptor itself tells whether it is a regular file and how long it is.
 * StaticRoot remembers, under its mutex, the state each file had when opened reported it. seen
 * compares a fresh look with that state, so a file never reported is never seen, and reopen gives
 * a descriptor only for a file that still matches.
 */
#include "web/staticfiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "foundation/textkit.h"

namespace mv::http {

namespace {

// The extension of a path's last name, as std::filesystem::path::extension() gives it, with
// no path made for it.
std::string_view extension_of(std::string_view file) {
    // Without a slash, rfind gives npos and the + 1 wraps to 0: the whole text is the name.
    const std::string_view name = file.substr(file.rfind('/') + 1);
    if (name == "..") return {};
    const std::size_t dot = name.rfind('.');
    // A leading dot starts no extension: ".html" alone gives none, while "a.tar.gz" gives ".gz".
    return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
}

}  // namespace

std::string content_type_for(std::string_view file) {
    // The transparent std::less<> lets find() take a string_view without building a string.
    static const std::map<std::string, std::string, std::less<>> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".xml", "application/xml"},
        {".yaml", "application/yaml"},
        {".yml", "application/yaml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".map", "application/json"},
        {".wasm", "application/wasm"},
    };
    // The extensions known are short: a longer one is none of them.
    const std::string_view extension = extension_of(file);
    char lowered[8];
    // Tested before the copy, which would otherwise run past the buffer; the longest key,
    // ".woff2", takes 6 of its 8 places.
    if (extension.size() > sizeof lowered) return "application/octet-stream";
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const char c = extension[i];
        lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    auto it = types.find(std::string_view(lowered, extension.size()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Rebuilds the path from its segments: "/css//a.css" gives "css/a.css". A ".." is refused, not
// resolved, even where "a/../b" would stay inside; "/" alone names nothing.
std::optional<std::string> inner_name(std::string_view rel) {
    if (rel.find('\\') != std::string_view::npos) return std::nullopt;
    std::string inner;
    while (!rel.empty()) {
        const std::size_t slash = rel.find('/');
        const std::string_view seg = rel.substr(0, slash);
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
        if (seg.empty()) continue;
        if (seg == "." || seg == "..") return std::nullopt;
        if (!inner.empty()) inner += '/';
        inner += seg;
    }
    if (inner.empty()) return std::nullopt;
    return inner;
}

namespace {

// The change time counts as well as the modification time: a program can set the latter back, but
// doing so moves the former.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<StaticFile> static_file(const OpenFolder& folder, std::string_view rel, int flags) {
    const auto inner = inner_name(rel);
    if (!inner) return std::nullopt;
    // Opened first, examined after: fstat describes the very file that will be read, even if its
    // name is given to another meanwhile.
    StaticFile file{folder.open(*inner, flags), 0};
    if (!file.fd.valid() || ::fstat(file.fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) return std::nullopt;
    file.size = static_cast<std::size_t>(file.st.st_size);
    return file;
}

}  // namespace

std::optional<struct stat> StaticRoot::seen(const std::string& inner) const {
    // The disk is looked at before the lock is taken, so no request waits on the mutex for it.
    const auto now = folder_.look(inner);
    if (!now || !S_ISREG(now->st_mode)) return std::nullopt;
    std::lock_guard lock(m_);
    const struct stat* was = opened_.find(inner);
    if (!was || !same_file(*was, *now)) return std::nullopt;
    return now;
}

UniqueFd StaticRoot::reopen(const std::string& inner, const struct stat& st) const {
    auto file = open_static_file(folder_, inner);
    // The caller already relies on `st`; a file replaced since then is closed here rather than
    // served under the old size and times.
    if (!file || !same_file(file->st, st)) return UniqueFd();
    return std::move(file->fd);
}

void StaticRoot::opened(const std::string& inner, const struct stat& st) const {
    std::lock_guard lock(m_);
    opened_[inner] = st;
}

std::optional<StaticFile> open_static_file(const OpenFolder& folder, std::string_view rel) {
    // Non-blocking: a named pipe would hold the opening until a writer came.
    return static_file(folder, rel, O_RDONLY | O_NONBLOCK);
}

}  // namespace mv::http
