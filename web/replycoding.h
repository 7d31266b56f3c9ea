#pragma once
// What a reply becomes for the request it answers, on its way to the write: the validators
// of a file, "304 Not Modified" when the browser's copy is still good, gzip when the browser
// takes it and the body is worth it. Not a byte of a body changes: a gzip body decompresses
// to the bytes the reply would carry otherwise. Files' bytes, as they are and compressed, are
// kept by identity.
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/boundedmap.h"
#include "foundation/gzipkit.h"
#include "web/httpcore.h"
#include "web/offloop.h"

namespace mv::http {

// Smallest body worth compressing.
inline constexpr std::size_t min_gzip_size = 1024;
// A file up to this size is read into its reply at once; a larger one is streamed, and
// compressed only when its compressed form can be kept: whatever its size (a document
// every phone reads), as long as the file fits the kept bytes' bound, it is then
// compressed once per version of the file, off the web loop.
inline constexpr std::size_t read_at_once = 256 * 1024;
// A kept file up to this size is compressed at the best level, a larger one at the default
// level: its requests wait for it.
inline constexpr std::size_t best_gzip_file = 64 * 1024;

// Whether an Accept-Encoding value takes gzip: a weight of 0 on it anywhere refuses it, and a
// member whose weight is malformed counts as absent.
bool accepts_gzip(std::string_view accept_encoding);
// Text types: HTML, CSS, scripts, JSON, XML, YAML, SVG, plain text.
bool compressible_type(std::string_view content_type);
// An HTTP date in the IMF-fixdate form; nothing for any other text.
std::optional<std::time_t> parse_http_date(std::string_view text);

// What identifies a file's content: its device, inode, size and times. Nothing while the
// file is racy (changed within racy_margin of `now`).
struct FileIdentity {
    std::string tag;       // the entity tag's opaque text, also the key of the kept form
    std::time_t modified;  // the later of its modification and change times, whole seconds
};
std::optional<FileIdentity> file_identity(const struct stat& st, std::chrono::system_clock::time_point now);

// The end of a body that many replies share (Reply::rest), made once with what is sent of it
// compressed, at the default level: it is made again at each change of its source.
inline std::shared_ptr<const SharedEnd> shared_end(std::string text) {
    auto end = std::make_shared<SharedEnd>();
    end->text = std::move(text);
    end->deflated = std::make_shared<const gzip::Piece>(gzip::deflate_piece(end->text, true, gzip::Effort::renewed));
    return end;
}

// Files' bytes, as they are and compressed, by identity, the least recently used going
// first once the byte bound is reached, and the thread that compresses them. Thread-safe.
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

    // The gzip form of the `size` bytes of `file` from its start, kept under `key`: when it
    // is not kept, made by the compressing thread (the requests that ask for it meanwhile
    // wait for that one compression on their loops, which serve the others), then kept.
    // Null when the file does not hold those bytes any more, or the compression could not
    // be made (the thread could not start, or stop() came first).
    boost::asio::awaitable<std::shared_ptr<const std::string>> compressed(std::string key,
                                                                          std::shared_ptr<UniqueFd> file,
                                                                          std::size_t size);
    // Ends and joins the compressing thread; the compressions not begun answer null. A
    // later one starts it again.
    void stop();
    // Called on the compressing thread as each compression begins, with its key (tests
    // hold a compression there).
    std::function<void(const std::string&)> on_compressing;

private:
    struct Job {
        std::string key;
        std::shared_ptr<UniqueFd> file;
        std::size_t size = 0;
    };
    struct Waiter {
        boost::asio::any_io_executor ex;
        std::shared_ptr<offloop::LoopLife> life;
        std::shared_ptr<offloop::Pending<std::shared_ptr<const std::string>>> pending;
    };
    void run();
    // Lock held: answers the waiters of `key` with `gz` (null: none made).
    void answer_locked(const std::string& key, const std::shared_ptr<const std::string>& gz);

    // What tells one version of a file from another: device, inode, size, times.
    struct Version {
        std::uint64_t dev = 0, ino = 0;
        std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
        bool operator==(const Version&) const = default;
    };
    struct VersionHash {
        std::size_t operator()(const Version& v) const;
    };

    mutable std::mutex m_;
    LeastRecentlyUsed<std::string, std::shared_ptr<const std::string>> kept_;
    ClearedWhenFull<Version, std::shared_ptr<const Validators>, VersionHash> validators_{1024};
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::map<std::string, std::vector<Waiter>> waiting_;  // by key, the compressions asked and not done
    bool stopping_ = false;
    std::thread thread_;
};

// Makes `reply` what goes out for `request`, in place: a file reply gets its validators
// (from its identity, unless it has its own); a reply whose validators match the request's
// conditions becomes 304 (GET and HEAD only); a text reply of at least min_gzip_size that
// is not keep_plain carries "Vary: Accept-Encoding" and goes out gzip-encoded (with a weak
// ETag) when the request accepts it, its shared end as compressed once. What is left for
// the writer is text, then nothing, kept bytes or a file (streamed from its start): a small
// file is read at once, or sent from its bytes kept by identity. A file that cannot be
// opened any more becomes a 404 reply. A file to go compressed whose compressed form can be
// kept but is not yet is compressed off the loop (KeptFiles::compressed): the answer is then
// the rest of the work, to await (`reply` and `kept` staying in place until it ends).
[[nodiscard]] std::optional<boost::asio::awaitable<void>> finish_reply(const Request& request, Reply& reply,
                                                                       KeptFiles& kept);

}  // namespace mv::http
