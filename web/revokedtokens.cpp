#include "web/revokedtokens.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/boundedmap.h"
#include "foundation/console.h"
#include "foundation/filekit.h"
#include "foundation/refusallines.h"
#include "foundation/textkit.h"
#include "web/offloop.h"

namespace mv::revokedtokens {
namespace {

namespace fs = std::filesystem;

// Bytes of the file read at the start, at most: far more than its bound of lines.
constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
constexpr char kRefusedUpTo[] = "*";

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The SHA-256 of the signature in hexadecimal: the file names a token without holding it.
std::string digest(std::string_view signature) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_Digest(signature.data(), signature.size(), md.data(), &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 0x0f];
    }
    return hex;
}

std::string line_of(long long exp, std::string_view id) { return std::to_string(exp) + ' ' + std::string(id) + '\n'; }

std::size_t lines_in(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Appends `lines` to `file` and puts them on the disk; the failure's reason, empty on success.
std::string append_synced(const fs::path& file, std::string_view lines) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::strerror(errno);
    if (!write_all(fd.get(), lines) || ::fdatasync(fd.get()) != 0) return std::strerror(errno);
    return {};
}

std::string replace_synced(const fs::path& file, std::string_view text) {
    try {
        replace_file(file.string(), text, 0600);
        return {};
    } catch (const std::system_error& e) {
        return e.code().message();
    }
}

struct Waiter {
    std::uint64_t seq;
    std::shared_ptr<offloop::Pending<bool>> pending;
    std::shared_ptr<offloop::LoopLife> life;
    boost::asio::any_io_executor ex;
};

// The one store of the process: its lock guards every field, its writer thread alone writes
// the file once the start has named it.
class Store {
public:
    void add(std::string_view signature, long long exp) {
        std::lock_guard lock(m_);
        if (exp <= refused_up_to_) return;
        const std::string id = digest(signature);
        if (tokens_.find(id)) return;
        const long long before = refused_up_to_;
        hold_locked(id, exp, now_seconds());
        if (!file_) return;
        unwritten_ += line_of(exp, id);
        if (refused_up_to_ != before) unwritten_ += line_of(refused_up_to_, kRefusedUpTo);
        ++asked_;
        if (!writer_.joinable()) start_writer_locked();
        wake_writer_.notify_one();
    }

    bool has(std::string_view signature, long long exp) {
        const std::string id = digest(signature);
        std::lock_guard lock(m_);
        return exp <= refused_up_to_ || tokens_.find(id) != nullptr;
    }

    std::size_t live() {
        std::lock_guard lock(m_);
        const long long now = now_seconds();
        tokens_.erase_if([now](long long end) { return end <= now; });
        return tokens_.size();
    }

    bool keep_in(const std::optional<fs::path>& folder, long long now, long long life) {
        std::unique_lock lock(m_);
        file_.reset();
        const auto refuse_older = [&](const std::string& why) {
            // Tokens end a life after their issue: those ending before now + life came before.
            refused_up_to_ = std::max(refused_up_to_, now + life - 1);
            console_line("déconnexions gardées en mémoire seulement (" + why +
                         ") : les connexions faites avant ce démarrage sont refusées");
            return false;
        };
        if (!folder) return refuse_older("aucun dossier des sessions");
        const fs::path path = *folder / std::string(kFileName);
        std::string text;
        {
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.valid()) {
                const auto read = read_all(fd.get(), kMaxFileBytes);
                if (!read) return refuse_older(path.string() + " illisible: " + std::strerror(errno));
                text = *read;
            } else if (errno != ENOENT) {
                return refuse_older(path.string() + " illisible: " + std::strerror(errno));
            }
        }
        // Lines that do not read as an end and a digest (a line cut by a power cut) are passed over.
        for (const std::string_view line : split_lines(text)) {
            const std::size_t blank = line.find(' ');
            if (blank == std::string_view::npos) continue;
            const auto exp = parse_whole(line.substr(0, blank));
            const std::string_view id = line.substr(blank + 1);
            if (!exp || *exp <= now) continue;
            if (id == kRefusedUpTo)
                refused_up_to_ = std::max(refused_up_to_, static_cast<long long>(*exp));
            else if (id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
                     *exp > refused_up_to_)
                hold_locked(std::string(id), *exp, now);
        }
        const std::string whole = whole_text_locked(now);
        if (const std::string failed = replace_synced(path, whole); !failed.empty())
            return refuse_older(path.string() + " non écrit: " + failed);
        file_ = path;
        file_lines_ = lines_in(whole);
        return true;
    }

    std::optional<fs::path> file() {
        std::lock_guard lock(m_);
        return file_;
    }

    // The sequence number the caller waits for; none when nothing waits for the disk.
    std::optional<std::uint64_t> waited(const std::shared_ptr<offloop::Pending<bool>>& pending,
                                        const boost::asio::any_io_executor& ex) {
        std::lock_guard lock(m_);
        if (!file_ || written_ >= asked_) return std::nullopt;
        waiters_.push_back({asked_, pending, offloop::life_of(ex), ex});
        return asked_;
    }

    void flush() {
        std::unique_lock lock(m_);
        done_.wait(lock, [this] { return written_ >= asked_ || !writer_.joinable(); });
    }

    void stop_writer() {
        std::thread ending;
        {
            std::lock_guard lock(m_);
            stopping_ = true;
            wake_writer_.notify_one();
            ending = std::move(writer_);
        }
        if (ending.joinable()) ending.join();
        std::lock_guard lock(m_);
        stopping_ = false;
    }

    void reset() {
        stop_writer();
        std::lock_guard lock(m_);
        tokens_.clear();
        refused_up_to_ = 0;
        file_.reset();
        unwritten_.clear();
        written_ = asked_;
        rewrite_ = false;
    }

private:
    struct ByEnd {
        long long operator()(long long end) const { return end; }
    };

    // Holds `id` until `exp`; when full, the tokens ended go, then the one ending first, and
    // every token ending no later is refused from then on.
    void hold_locked(const std::string& id, long long exp, long long now) {
        *tokens_.make_within(
            id, [now](long long end) { return end <= now; }, [](long long) { return true; },
            [this](long long end) { refused_up_to_ = std::max(refused_up_to_, end); }) = exp;
    }

    std::string whole_text_locked(long long now) {
        std::string text;
        if (refused_up_to_ > now) text += line_of(refused_up_to_, kRefusedUpTo);
        tokens_.erase_if([now](long long end) { return end <= now; });
        tokens_.for_each([&text](const std::string& id, long long end) { text += line_of(end, id); });
        return text;
    }

    void start_writer_locked() {
        writer_ = std::thread([this] { write_loop(); });
        ::pthread_setname_np(writer_.native_handle(), "mv-revoked");
    }

    void write_loop() {
        std::unique_lock lock(m_);
        for (;;) {
            wake_writer_.wait(lock, [this] { return stopping_ || written_ < asked_; });
            if (written_ >= asked_ && !rewrite_) return;  // stopping, nothing left
            const std::uint64_t upto = asked_;
            const std::string lines = std::exchange(unwritten_, std::string());
            const long long now = now_seconds();
            // Written whole after a failure (what failed is in memory) and past twice the lines held.
            const bool whole = rewrite_ || file_lines_ + lines_in(lines) > 2 * tokens_.size() + 64;
            const std::string text = whole ? whole_text_locked(now) : lines;
            const fs::path target = *file_;
            lock.unlock();
            const std::string failed = whole ? replace_synced(target, text) : append_synced(target, text);
            lock.lock();
            if (failed.empty()) {
                file_lines_ = whole ? lines_in(text) : file_lines_ + lines_in(text);
                rewrite_ = false;
            } else {
                rewrite_ = true;
            }
            written_ = upto;
            std::vector<Waiter> ready;
            std::erase_if(waiters_, [&](Waiter& w) {
                if (w.seq > upto) return false;
                ready.push_back(std::move(w));
                return true;
            });
            lock.unlock();
            if (!failed.empty())
                console_refusal_line({}, "déconnexion non écrite",
                                     "!!!!ERROR: déconnexion non écrite dans " + target.string() + " (" + failed +
                                         ") : le jeton reste refusé jusqu'à l'arrêt du serveur");
            for (Waiter& w : ready) {
                w.pending->value = failed.empty();
                offloop::wake_up(w.pending, w.life, w.ex);
            }
            done_.notify_all();
            lock.lock();
            if (stopping_ && written_ >= asked_) return;
        }
    }

    std::mutex m_;
    SmallestEvicted<std::string, long long, ByEnd> tokens_{kMaxTokens, ByEnd{}};
    long long refused_up_to_ = 0;  // tokens ending then or before are refused
    std::optional<fs::path> file_;
    std::string unwritten_;       // lines added, not yet handed to the file
    std::size_t file_lines_ = 0;  // lines the file holds
    bool rewrite_ = false;        // the last write failed: the next one writes the file whole
    std::uint64_t asked_ = 0;     // revocations added for the file
    std::uint64_t written_ = 0;   // of them, those the writer is done with
    std::vector<Waiter> waiters_;
    bool stopping_ = false;
    std::condition_variable wake_writer_;
    std::condition_variable done_;
    std::thread writer_;
};

// Never destroyed: the writer's thread is joined by stop_writer, never by a static destructor.
Store& store() {
    static Store& s = *new Store;
    return s;
}

}  // namespace

void add(std::string_view signature, long long exp) { store().add(signature, exp); }

bool has(std::string_view signature, long long exp) { return store().has(signature, exp); }

std::size_t live() { return store().live(); }

bool keep_in(const std::optional<fs::path>& folder, long long now, long long life_seconds) {
    return store().keep_in(folder, now, life_seconds);
}

std::optional<fs::path> file() { return store().file(); }

boost::asio::awaitable<bool> on_disk() {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto pending = std::make_shared<offloop::Pending<bool>>();
    if (!store().waited(pending, ex)) co_return true;
    boost::asio::steady_timer wake(ex);
    pending->wake = &wake;
    const offloop::Unhook<bool> unhook{*pending};
    co_return co_await offloop::answer_of(pending, wake);
}

void flush() { store().flush(); }

void stop_writer() { store().stop_writer(); }

void reset() { store().reset(); }

}  // namespace mv::revokedtokens
