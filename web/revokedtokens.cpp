#include "web/revokedtokens.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/boundedmap.h"
#include "foundation/console.h"
#include "foundation/filekit.h"
#include "foundation/refusallines.h"
#include "foundation/textkit.h"
#include "foundation/threadkit.h"
#include "web/offloop.h"

namespace mv::revokedtokens {
namespace {

namespace fs = std::filesystem;

// Bytes of the file read at the start, at most: far more than its bound of lines.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
constexpr std::string_view kCut = "*";
// The writer's thread ends after this long without a revocation.
constexpr std::chrono::seconds kWriterIdle{10};

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The SHA-256 of `text` in hexadecimal: the file names a token or an account without holding it.
std::string digest(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr) != 1)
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

bool is_digest(std::string_view id) {
    return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "<end> <token or *>[ <account>]\n"
std::string line_of(long long exp, std::string_view id, std::string_view account = {}) {
    std::string line = std::to_string(exp) + ' ' + std::string(id);
    if (!account.empty()) line += ' ' + std::string(account);
    return line + '\n';
}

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

struct Held {
    long long exp;
    std::string id;
};

// One account's revoked tokens, and the end up to which its older tokens are refused.
struct Account {
    long long ended_up_to = 0;
    std::vector<Held> tokens;  // at most kPerAccount

    long long last_end() const {
        long long last = ended_up_to;
        for (const Held& t : tokens) last = std::max(last, t.exp);
        return last;
    }
};

struct ByLastEnd {
    long long operator()(const Account& a) const { return a.last_end(); }
};

struct Waiter {
    std::uint64_t seq;
    std::shared_ptr<offloop::Pending<bool>> pending;
    std::shared_ptr<offloop::LoopLife> life;
    boost::asio::any_io_executor ex;
};

void answer(std::vector<Waiter>& waiters, bool written) {
    for (Waiter& w : waiters) {
        w.pending->value = written;
        offloop::wake_up(w.pending, w.life, w.ex);
    }
}

// The one store of the process: its lock guards every field; its worker alone writes the
// file once the start has named it.
class Store {
public:
    void add(std::string_view account, std::string_view signature, long long exp) {
        const std::string acct = digest(account);
        const std::string id = digest(signature);
        std::lock_guard lock(m_);
        const bool held = hold_locked(acct, id, exp, now_seconds(), file_ ? &unwritten_ : nullptr);
        // A failed write left memory ahead of the disk: this revocation writes it again.
        if (!file_ || (!held && !rewrite_)) return;
        ++asked_;
        post_locked();
    }

    Refusal refused(std::string_view account, std::string_view signature, long long exp) {
        const std::string acct = digest(account);
        const std::string id = digest(signature);
        std::lock_guard lock(m_);
        if (const Account* a = accounts_.find(acct)) {
            for (const Held& t : a->tokens)
                if (t.id == id) return Refusal::at_logout;
            if (exp <= a->ended_up_to) return Refusal::older_than_logouts;
        }
        if (exp <= start_cut_) return Refusal::before_start;
        if (exp <= all_cut_) return Refusal::older_than_kept;
        return Refusal::none;
    }

    std::size_t live() {
        std::lock_guard lock(m_);
        return live_locked(now_seconds());
    }

    bool keep_in(const std::optional<fs::path>& folder, long long now, long long life) {
        std::lock_guard lock(m_);
        file_.reset();
        const auto refuse_older = [&](const std::string& why) {
            // Tokens end a life after their issue: those ending before now + life came before.
            start_cut_ = std::max(start_cut_, now + life - 1);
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
        // Lines that do not read as an end and digests (a line cut by a power cut) are passed over.
        bool without_account = false;
        for (const std::string_view line : split_lines(text)) {
            std::string_view fields[3];
            std::size_t count = 0;
            std::string_view rest = line;
            while (!rest.empty() && count < 3) {
                const std::size_t blank = rest.find(' ');
                fields[count++] = rest.substr(0, blank);
                rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
            }
            if (!rest.empty() || count < 2) continue;
            const auto exp = parse_whole(fields[0]);
            if (!exp || *exp <= now) continue;
            const std::string_view id = fields[1];
            if (count == 2) {
                // A cut for all, or a token of an earlier version's file, kept without its account.
                if (id != kCut && !is_digest(id)) continue;
                without_account = without_account || id != kCut;
                all_cut_ = std::max(all_cut_, static_cast<long long>(*exp));
            } else if (is_digest(fields[2])) {
                const std::string acct(fields[2]);
                if (id == kCut) {
                    Account& a = account_locked(acct, now, nullptr);
                    a.ended_up_to = std::max(a.ended_up_to, static_cast<long long>(*exp));
                } else if (is_digest(id)) {
                    hold_locked(acct, std::string(id), *exp, now, nullptr);
                }
            }
        }
        if (without_account)
            console_line(path.string() + " d'une version antérieure : les connexions faites avant sa dernière "
                                         "déconnexion sont refusées");
        const std::string whole = whole_text_locked(now);
        if (const std::string failed = replace_synced(path, whole); !failed.empty())
            return refuse_older(path.string() + " non écrit: " + failed);
        file_ = path;
        file_lines_ = lines_in(whole);
        unwritten_.clear();
        rewrite_ = false;
        return true;
    }

    std::optional<fs::path> file() {
        std::lock_guard lock(m_);
        return file_;
    }

    // The answer at once (whether what was added is on the disk); nothing when the caller
    // waits for the writer, which then answers `pending`.
    std::optional<bool> answer_or_wait(const std::shared_ptr<offloop::Pending<bool>>& pending,
                                       const boost::asio::any_io_executor& ex) {
        std::lock_guard lock(m_);
        if (!file_) return true;
        if (written_ >= asked_) return !rewrite_;
        waiters_.push_back({asked_, pending, offloop::life_of(ex), ex});
        return std::nullopt;
    }

    void flush() { worker_.flush(); }

    void stop_writer() {
        worker_.flush();
        worker_.stop();
    }

    void reset() {
        stop_writer();
        std::lock_guard lock(m_);
        accounts_.clear();
        start_cut_ = 0;
        all_cut_ = 0;
        file_.reset();
        unwritten_.clear();
        written_ = asked_;
        rewrite_ = false;
    }

private:
    // The record of `acct`, made when missing; when the accounts are full, one whose tokens
    // all ended goes, else the one ending first, its tokens then refused with every token
    // ending no later.
    Account& account_locked(const std::string& acct, long long now, std::string* lines) {
        return *accounts_.make_within(
            acct, [now](const Account& a) { return a.last_end() <= now; }, [](const Account&) { return true; },
            [&](const Account& gone) {
                all_cut_ = std::max(all_cut_, gone.last_end());
                if (lines) *lines += line_of(all_cut_, kCut);
            });
    }

    // Holds token `id` of `acct` until `exp`, its lines added to `lines`; false when it was
    // refused already (held, or ending no later than a cut).
    bool hold_locked(const std::string& acct, const std::string& id, long long exp, long long now,
                     std::string* lines) {
        if (exp <= now || exp <= start_cut_ || exp <= all_cut_) return false;
        Account& a = account_locked(acct, now, lines);
        if (exp <= a.ended_up_to) return false;
        if (std::any_of(a.tokens.begin(), a.tokens.end(), [&](const Held& t) { return t.id == id; })) return false;
        a.tokens.push_back({exp, id});
        if (lines) *lines += line_of(exp, id, acct);
        if (a.tokens.size() > kPerAccount) {
            // The account's sessions ending first end now, revoked or not.
            const auto first = std::min_element(a.tokens.begin(), a.tokens.end(),
                                                [](const Held& x, const Held& y) { return x.exp < y.exp; });
            a.ended_up_to = std::max(a.ended_up_to, first->exp);
            std::erase_if(a.tokens, [&](const Held& t) { return t.exp <= a.ended_up_to; });
            if (lines) *lines += line_of(a.ended_up_to, kCut, acct);
        }
        return true;
    }

    std::size_t live_locked(long long now) const {
        std::size_t n = 0;
        accounts_.for_each([&](const std::string&, const Account& a) {
            n += static_cast<std::size_t>(
                std::count_if(a.tokens.begin(), a.tokens.end(), [now](const Held& t) { return t.exp > now; }));
        });
        return n;
    }

    std::string whole_text_locked(long long now) {
        std::string text;
        if (const long long cut = std::max(start_cut_, all_cut_); cut > now) text += line_of(cut, kCut);
        accounts_.erase_if([now](const Account& a) { return a.last_end() <= now; });
        accounts_.for_each([&](const std::string& acct, const Account& a) {
            if (a.ended_up_to > now) text += line_of(a.ended_up_to, kCut, acct);
            for (const Held& t : a.tokens)
                if (t.exp > now) text += line_of(t.exp, t.id, acct);
        });
        return text;
    }

    // One job waits at most: it writes everything added until it runs.
    void post_locked() {
        if (posted_) return;
        posted_ = worker_.post({[this] { write_pending(); }, [this] { not_written(); }});
        if (posted_) return;
        // No thread to write: as a failed write, memory is written whole by the next one.
        rewrite_ = true;
        written_ = asked_;
        unwritten_.clear();
    }

    void write_pending() {
        std::unique_lock lock(m_);
        posted_ = false;
        if (written_ >= asked_) return;
        if (!file_) {
            // The file given up meanwhile (a start that could not keep it): nothing is on the disk.
            lock.unlock();
            not_written();
            return;
        }
        const std::uint64_t upto = asked_;
        const std::string lines = std::exchange(unwritten_, std::string());
        const long long now = now_seconds();
        // Written whole after a failure (what failed is in memory) and past twice the lines held.
        const bool whole = rewrite_ || file_lines_ + lines_in(lines) > 2 * live_locked(now) + 64;
        const std::string text = whole ? whole_text_locked(now) : lines;
        const fs::path target = *file_;
        lock.unlock();
        const std::string failed = whole ? replace_synced(target, text) : append_synced(target, text);
        lock.lock();
        if (failed.empty()) file_lines_ = whole ? lines_in(text) : file_lines_ + lines_in(text);
        rewrite_ = !failed.empty();
        written_ = upto;
        std::vector<Waiter> ready = take_waiters_locked(upto);
        lock.unlock();
        if (!failed.empty())
            console_refusal_line({}, "déconnexion non écrite",
                                 "!!!!ERROR: déconnexion non écrite dans " + target.string() + " (" + failed +
                                     ") : le jeton reste refusé jusqu'à l'arrêt du serveur");
        answer(ready, failed.empty());
    }

    // The job was dropped by a stop: as a failed write.
    void not_written() {
        std::unique_lock lock(m_);
        posted_ = false;
        rewrite_ = true;
        written_ = asked_;
        unwritten_.clear();
        std::vector<Waiter> ready = take_waiters_locked(asked_);
        lock.unlock();
        answer(ready, false);
    }

    std::vector<Waiter> take_waiters_locked(std::uint64_t upto) {
        std::vector<Waiter> ready;
        std::erase_if(waiters_, [&](Waiter& w) {
            if (w.seq > upto) return false;
            ready.push_back(std::move(w));
            return true;
        });
        return ready;
    }

    std::mutex m_;
    SmallestEvicted<std::string, Account, ByLastEnd> accounts_{kMaxAccounts, ByLastEnd{}};
    long long start_cut_ = 0;  // tokens ending then or before came before a start without the file
    long long all_cut_ = 0;    // tokens ending then or before are refused, whatever their account
    std::optional<fs::path> file_;
    std::string unwritten_;       // lines added, not yet handed to the file
    std::size_t file_lines_ = 0;  // lines the file holds
    bool rewrite_ = false;        // the last write failed: the next one writes the file whole
    bool posted_ = false;         // a write job waits
    std::uint64_t asked_ = 0;     // revocations added for the file
    std::uint64_t written_ = 0;   // of them, those the writer is done with
    std::vector<Waiter> waiters_;
    // Last: stopped first, before what its jobs use goes.
    QueueWorker worker_{"mv-revoked", kWriterIdle};
};

// Never destroyed: the writer's thread is joined by stop_writer, never by a static destructor.
Store& store() {
    static Store& s = *new Store;
    return s;
}

}  // namespace

std::string_view cause(Refusal refusal) {
    switch (refusal) {
        case Refusal::none:
            return "token valid";
        case Refusal::at_logout:
            return "token revoked at logout";
        case Refusal::older_than_logouts: {
            static const std::string text =
                "token ended by more than " + std::to_string(kPerAccount) + " logouts of its own account";
            return text;
        }
        case Refusal::before_start:
            return "token issued before this start, whose logouts could not be kept";
        case Refusal::older_than_kept:
            return "token older than logouts kept without their account";
    }
    return "token refused";
}

void add(std::string_view account, std::string_view signature, long long exp) {
    store().add(account, signature, exp);
}

Refusal refused(std::string_view account, std::string_view signature, long long exp) {
    return store().refused(account, signature, exp);
}

std::size_t live() { return store().live(); }

bool keep_in(const std::optional<fs::path>& folder, long long now, long long life_seconds) {
    return store().keep_in(folder, now, life_seconds);
}

std::optional<fs::path> file() { return store().file(); }

boost::asio::awaitable<bool> on_disk() {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto pending = std::make_shared<offloop::Pending<bool>>();
    if (const auto now = store().answer_or_wait(pending, ex)) co_return *now;
    boost::asio::steady_timer wake(ex);
    pending->wake = &wake;
    const offloop::Unhook<bool> unhook{*pending};
    co_return co_await offloop::answer_of(pending, wake);
}

void flush() { store().flush(); }

void stop_writer() { store().stop_writer(); }

void reset() { store().reset(); }

}  // namespace mv::revokedtokens
