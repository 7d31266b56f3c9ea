#pragma once
// Static files: their content types, and the files of a folder opened without leaving it.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/boundedmap.h"
#include "foundation/filekit.h"

namespace mv::http {

// Content type for a file name's extension; "application/octet-stream" when unknown.
std::string content_type_for(std::string_view file);

// The regular file that the decoded URL path `rel` names below a static folder, opened
// without leaving it (links that stay inside are followed); nothing for a missing file, one
// that is not regular or outside, or a path with "." or ".." segments, backslashes or NUL.
struct StaticFile {
    UniqueFd fd;
    std::size_t size = 0;
    struct stat st {};
};
std::optional<StaticFile> open_static_file(const OpenFolder& folder, std::string_view rel);

// The name of a static file inside its folder: "/"-separated names, none empty, "." or
// ".."; nothing when the request names no such file.
std::optional<std::string> inner_name(std::string_view rel);

// A folder of static files, and what each of its files showed when last opened inside it.
// A file whose identity, found through a look inside the folder (OpenFolder::look, no step
// of the path leaving it), is as it was then needs no opening for kept bytes or a 304: it is the
// same file, unchanged (a change, a rename or a new link changes its times). Its bytes, when
// needed, come from an opening inside the folder that shows that same identity.
class StaticRoot {
public:
    explicit StaticRoot(const std::filesystem::path& folder) : folder_(folder) {}
    const OpenFolder& folder() const { return folder_; }

    // What `inner`, looked at inside the folder, is now, when it is a file as it was at its
    // last opening.
    std::optional<struct stat> seen(const std::string& inner) const;
    // `inner` opened for reading inside the folder, when it is still the file `st` tells of.
    UniqueFd reopen(const std::string& inner, const struct stat& st) const;
    void opened(const std::string& inner, const struct stat& st) const;

private:
    OpenFolder folder_;
    mutable std::mutex m_;
    mutable ClearedWhenFull<std::string, struct stat> opened_{1024};
};

}  // namespace mv::http
