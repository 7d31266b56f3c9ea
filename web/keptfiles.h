#pragma once
// Files' bytes kept for their replies: what identifies a version of a file, its validators
// made once per version, its bytes as they are and compressed kept by identity within one
// bound, and the thread that compresses them off the web loop. Thread-safe.
#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/boundedmap.h"
#include "foundation/filekit.h"
#include "foundation/threadkit.h"
#include "web/offloop.h"

namespace mv::http {

// A kept file up to this size is compressed at the best level, a larger one at the default
// level: its requests wait for it.
inline constexpr std::size_t best_gzip_file = 64 * 1024;

// What identifies a file's content: its device, inode, size and times. Nothing while the
// file is racy (changed within racy_margin of `now`).
struct FileIdentity {
    std::string tag;       // the entity tag's opaque text, also the key of the kept form
    std::time_t modified;  // the later of its modification and change times, whole seconds
};
std::optional<FileIdentity> file_identity(const struct stat& st, std::chrono::system_clock::time_point now);

// The whole file from its start, at most `size` bytes, read without moving the descriptor's
// offset; nothing when it has grown past them or cannot be read.
std::optional<std::string> read_from_start(int fd, std::size_t size);

class KeptFiles {
public:
    explicit KeptFiles(std::size_t bound_bytes = 64u << 20) : kept_(bound_bytes) {}
    ~KeptFiles() { stop(); }
    KeptFiles(const KeptFiles&) = delete;
    KeptFiles& operator=(const KeptFiles&) = delete;

    // The identity of the file `st` tells of (file_identity) and the texts made of it: made
    // once per version of a file, as its replies ask for them again; null while it is racy.
    struct Validators {
        FileIdentity identity;
        std::string weak_tag;       // the tag of its compressed form
        std::string last_modified;  // its time as an HTTP date
        std::string plain_key;      // the key of its bytes as they are (its compressed form's is its tag)
    };
    std::shared_ptr<const Validators> validators(const struct stat& st, std::chrono::system_clock::time_point now);

    std::shared_ptr<const std::string> find(const std::string& key);
    // Keeps `bytes` unless they alone pass the bound.
    void put(const std::string& key, std::shared_ptr<const std::string> bytes);
    void set_bound(std::size_t bytes);
    std::size_t bound() const;
    std::size_t bytes() const;

    // The gzip form of the `size` bytes of `file` from its start. With `keep`, kept under
    // `key` (the file's identity): when it is not kept, made by the compressing thread, the
    // requests that ask for it meanwhile waiting for that one compression on their loops
    // (which serve the others), then kept. Without (a racy version, `key` naming that
    // version: racy_key), made for the requests that ask for it before its compression
    // begins, and kept for none: a later change within the same tick of the file's clock
    // could not be told from it. Null when the file does not hold those bytes any more, or
    // the compression could not be made (the thread could not start, or stop() came first).
    boost::asio::awaitable<std::shared_ptr<const std::string>> compressed(std::string key,
                                                                          std::shared_ptr<UniqueFd> file,
                                                                          std::size_t size, bool keep = true);
    // The key of the version of a file that `st` tells of, while it has no identity.
    static std::string racy_key(const struct stat& st);
    // Ends and joins the compressing thread; the compressions not begun answer null. A
    // later one starts it again.
    void stop();
    // Called on the compressing thread as each compression begins, with its key (tests
    // hold a compression there).
    std::function<void(const std::string&)> on_compressing;

private:
    struct Waiter {
        boost::asio::any_io_executor ex;
        std::shared_ptr<offloop::LoopLife> life;
        std::shared_ptr<offloop::Pending<std::shared_ptr<const std::string>>> pending;
    };
    // One compression and the requests that wait for it.
    struct Job {
        std::string key;
        std::shared_ptr<UniqueFd> file;
        std::size_t size = 0;
        bool keep = true;
        std::vector<Waiter> waiters;
    };
    // On the compressing thread: compresses and keeps the file's bytes, answers its waiters.
    void compress(const std::shared_ptr<Job>& job);
    // Lock held: answers the waiters of `job` with `gz` (null: none made).
    static void answer_locked(Job& job, const std::shared_ptr<const std::string>& gz);
    // Lock held: `job` takes no more waiters.
    void close_flight_locked(const std::shared_ptr<Job>& job);

    // What tells one version of a file from another: device, inode, size, times.
    struct Version {
        std::uint64_t dev = 0, ino = 0;
        std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
        bool operator==(const Version&) const = default;
    };
    struct VersionHash {
        std::size_t operator()(const Version& v) const;
    };
    static Version version_of(const struct stat& st);

    mutable std::mutex m_;
    LeastRecentlyUsed<std::string, std::shared_ptr<const std::string>> kept_;
    ClearedWhenFull<Version, std::shared_ptr<const Validators>, VersionHash> validators_{1024};
    std::map<std::string, std::shared_ptr<Job>> flights_;  // by key, the compression a request joins
    // Last: stopped, and its thread joined, before what its jobs use goes.
    QueueWorker worker_{"compressor"};
};

}  // namespace mv::http
