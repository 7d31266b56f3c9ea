#pragma once
// A file system of the test's own: an image file in a folder of the test, formatted (ext4,
// xfs), attached to a loop device and mounted in a mount namespace private to the test's
// process, so that no other process sees it and it goes when the process ends. A power cut
// is the file system shut down without flushing its journal: what is not on the device then
// is lost, as when the power goes; mounted again, the file system shows what a restart would.
// Needs root, a loop device and mkfs.<type>: without them the constructor throws, and the
// test fails (it never skips).
#include <filesystem>
#include <string>

#include "foundation/filekit.h"

namespace mvtest {

// Moves this process into a mount namespace of its own whose mounts reach no other process
// and go when it ends (once per process). Throws std::runtime_error with the reason.
void private_mounts();

class LoopDisk {
public:
    // Makes `image` (`megabytes` long, sparse), formats it with mkfs.<type>, attaches it to a
    // free loop device (freed by itself once unmounted and closed) and mounts it on `where`
    // (made when missing) in the private mount namespace. Throws std::runtime_error naming
    // the step that failed and why.
    LoopDisk(const std::filesystem::path& image, const std::filesystem::path& where, std::string type,
             int megabytes = 320);
    // Unmounted and the loop device let go, whatever happened before.
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    const std::filesystem::path& where() const { return where_; }
    const std::string& type() const { return type_; }

    // Puts everything written so far on the device (syncfs).
    void sync() const;
    // The power cut: the file system shut down without flushing its journal. Throws when
    // the file system refuses.
    void cut_power() const;
    // Unmounted (once no process uses it any more) and mounted again from what the device
    // holds. Throws when either fails.
    void mount_again();

private:
    void mount();
    void unmount();

    std::filesystem::path where_;
    std::string type_;
    std::string device_;
    mv::UniqueFd loop_;
    bool mounted_ = false;
};

}  // namespace mvtest
