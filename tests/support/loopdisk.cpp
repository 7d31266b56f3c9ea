#include "support/loopdisk.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/types.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "foundation/command.h"

namespace fs = std::filesystem;

namespace mvtest {
namespace {

// The shutdown request that ext4, xfs and btrfs share (XFS_IOC_GOINGDOWN is the same
// number), and its flag that drops what the journal has not written yet.
constexpr unsigned long kShutdown = _IOR('X', 125, __u32);
constexpr __u32 kGoingDownNoLogFlush = 2;

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// A free loop device attached to `image`, read-write, freed by itself at its last close.
mv::UniqueFd attach(const fs::path& image, std::string& device) {
    const mv::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.valid()) fail("no loop device (/dev/loop-control)", errno);
    const mv::UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing.valid()) fail("cannot open " + image.string(), errno);
    // Another process may take the free device first: ask again.
    for (int tries = 0; tries < 20; ++tries) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) fail("no free loop device", errno);
        device = "/dev/loop" + std::to_string(number);
        mv::UniqueFd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
        if (!loop.valid()) {
            if (errno == ENOENT || errno == ENXIO) continue;
            fail("cannot open " + device, errno);
        }
        loop_config config{};
        config.fd = static_cast<__u32>(backing.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return loop;
        if (errno != EBUSY) fail("cannot attach " + image.string() + " to " + device, errno);
    }
    throw std::runtime_error("no loop device stayed free for " + image.string());
}

}  // namespace

void private_mounts() {
    static bool entered = false;
    if (entered) return;
    if (::unshare(CLONE_NEWNS) != 0) fail("no private mount namespace (unshare)", errno);
    // Mounts made here must not reach the namespace this one was copied from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno == EINVAL)
            fail("cannot make the mounts private: the root is not a mount point (in a chroot, bind its folder "
                 "onto itself before entering it)",
                 errno);
        fail("cannot make the mounts private", errno);
    }
    entered = true;
}

LoopDisk::LoopDisk(const fs::path& image, const fs::path& where, std::string type, int megabytes)
    : where_(where), type_(std::move(type)) {
    private_mounts();
    {
        const mv::UniqueFd file(::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!file.valid() || ::ftruncate(file.get(), static_cast<off_t>(megabytes) * 1024 * 1024) != 0)
            fail("cannot make the image " + image.string(), errno);
    }
    // Formatted as a file: the loop device is for the mounts alone.
    const std::string force = type_ == "ext4" ? "-F" : "-f";
    const mv::CommandResult made = mv::run_command({"mkfs." + type_, "-q", force, image.string()});
    if (made.status != 0)
        throw std::runtime_error("mkfs." + type_ + " failed (" + std::to_string(made.status) + "): " + made.output);
    loop_ = attach(image, device_);
    fs::create_directories(where_);
    mount();
}

LoopDisk::~LoopDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    loop_.close();
}

void LoopDisk::mount() {
    if (::mount(device_.c_str(), where_.c_str(), type_.c_str(), 0, nullptr) != 0)
        fail("cannot mount " + device_ + " (" + type_ + ") on " + where_.string(), errno);
    mounted_ = true;
}

void LoopDisk::unmount() {
    // A process that has just ended may hold it a moment longer.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::umount2(where_.c_str(), 0) != 0) {
        if (errno != EBUSY || std::chrono::steady_clock::now() >= until)
            fail("cannot unmount " + where_.string(), errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    mounted_ = false;
}

void LoopDisk::sync() const {
    const mv::UniqueFd root(::open(where_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid() || ::syncfs(root.get()) != 0) fail("cannot sync " + where_.string(), errno);
}

void LoopDisk::cut_power() const {
    const mv::UniqueFd root(::open(where_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    __u32 flag = kGoingDownNoLogFlush;
    if (!root.valid() || ::ioctl(root.get(), kShutdown, &flag) != 0)
        fail("the " + type_ + " file system on " + where_.string() + " refuses to shut down", errno);
}

void LoopDisk::mount_again() {
    unmount();
    mount();
}

}  // namespace mvtest
