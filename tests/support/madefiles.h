#pragma once
// The files made in a folder, counted by name as they are made (inotify): how many
// transactions wrote a SQLite file with a rollback journal, one journal made for each.
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace mvtest {

// The names of the files made in a folder, as they are made.
class MadeFiles {
public:
    explicit MadeFiles(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Deletions watched too: two events alike in a row would be told as one.
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_DELETE) >= 0) return;
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("inotify: " + folder.string());
    }
    ~MadeFiles() { ::close(fd_); }
    MadeFiles(const MadeFiles&) = delete;
    MadeFiles& operator=(const MadeFiles&) = delete;
    // How many times a file of that name was made since the watch began.
    int made(const std::string& name) {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len > 0 && (e->mask & IN_CREATE)) ++made_[e->name];
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return made_[name];
    }

private:
    int fd_;
    std::map<std::string, int> made_;
};

}  // namespace mvtest
