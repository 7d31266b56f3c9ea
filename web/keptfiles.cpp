/*
 * Gives a file's replies their validators and its bytes, plain or gzip, made as seldom as its
 * changes allow. A caller hands a stat result to `validators`; the texts it returns serve as keys
 * for `find`, `put` and `compressed`, while null means the file changed too recently and
 * `racy_key` names it with `keep` false. `compressed` either finds kept bytes, joins a running
 * compression or posts a new one to the worker, whose `compress` answers the waiters on their own
 * loops. One mutex guards both caches, the flights and their waiters; it is not held while a file
 * is read or compressed.
 */
#include "web/keptfiles.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "foundation/gzipkit.h"
#include "foundation/textkit.h"
#include "web/httpcore.h"

namespace mv::http {

namespace asio = boost::asio;

namespace {

// One 64-bit count of nanoseconds, so that times compare and subtract as plain numbers: 2 s and 5
// ns give 2000000005.
std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

std::optional<FileIdentity> file_identity(const struct stat& st, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const std::int64_t changed = std::max(ns_of(st.st_mtim), ns_of(st.st_ctim));
    const std::int64_t now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    // A time ahead of `now` gives a negative age and so counts as racy too.
    if (now_ns - changed < duration_cast<nanoseconds>(racy_margin).count()) return std::nullopt;
    // The hash of "dev:ino:size:mtime:ctime", each number in decimal.
    char digits[24];
    // Each call overwrites `digits`, so a view must be hashed before the next call. 24 characters
    // hold any 64-bit number with its sign.
    const auto decimal = [&digits](auto value) {
        return std::string_view(digits, static_cast<std::size_t>(
                                            std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
    };
    std::uint64_t h = text_hash(decimal(st.st_dev));
    for (const std::int64_t part : {static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                                    ns_of(st.st_mtim), ns_of(st.st_ctim)}) {
        // The colon keeps neighbouring numbers apart: without it 1 then 23 and 12 then 3 would
        // both hash as "123".
        h = text_hash(":", h);
        h = text_hash(decimal(part), h);
    }
    // The later of the times: a file put in place with an older modification time (a copy
    // keeping its times) is still newer than what a browser has.
    return FileIdentity{entity_tag(h), std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec)};
}

std::optional<std::string> read_from_start(int fd, std::size_t size) {
    // One byte more than expected shows growth: for size 100, a file of 100 bytes ends the loop
    // with 100, a longer one fills all 101 and is refused. A file that has shrunk gives its
    // shorter text.
    std::string text(size + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const std::size_t want = text.size() - got;
        const ssize_t n = ::pread(fd, text.data() + got, want, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < want) break;  // a regular file reads short only at its end
    }
    if (got > size) return std::nullopt;
    text.resize(got);
    return text;
}

// Serves the in-memory table only, where equal hashes are still told apart by comparing the
// versions; the order of the fields matters to the result.
std::size_t KeptFiles::VersionHash::operator()(const Version& v) const {
    std::uint64_t h = 14695981039346656037ull;
    for (const std::uint64_t part : {v.dev, v.ino, static_cast<std::uint64_t>(v.size),
                                     static_cast<std::uint64_t>(v.mtime_ns), static_cast<std::uint64_t>(v.ctime_ns)})
        h = (h ^ part) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

KeptFiles::Version KeptFiles::version_of(const struct stat& st) {
    return Version{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::string KeptFiles::racy_key(const struct stat& st) {
    const Version v = version_of(st);
    // The prefix keeps these keys apart from tags, which begin with a quote, and from plain keys,
    // which begin with "plain ".
    return "racy " + std::to_string(v.dev) + ":" + std::to_string(v.ino) + ":" + std::to_string(v.size) + ":" +
           std::to_string(v.mtime_ns) + ":" + std::to_string(v.ctime_ns);
}

std::shared_ptr<const KeptFiles::Validators> KeptFiles::validators(const struct stat& st,
                                                                     std::chrono::system_clock::time_point now) {
    const Version version = version_of(st);
    {
        std::lock_guard lock(m_);
        // Known only once the file was past its racy margin, which it stays.
        if (const auto* known = validators_.find(version)) return *known;
    }
    auto identity = file_identity(st, now);
    // The null is not stored, so a later call tries again once the margin has passed.
    if (!identity) return nullptr;
    auto made = std::make_shared<const Validators>(
        Validators{*identity, "W/" + identity->tag, http_date(identity->modified), "plain " + identity->tag});
    std::lock_guard lock(m_);
    // The lock was free meanwhile, so two threads may both make this entry; they describe the same
    // version, and the replaced one lives on with its holders.
    validators_[version] = made;
    return made;
}

std::shared_ptr<const std::string> KeptFiles::find(const std::string& key) {
    std::lock_guard lock(m_);
    const auto* gz = kept_.find(key);
    // The pointer is copied under the lock, so the bytes outlast their removal from the cache.
    return gz ? *gz : nullptr;
}

void KeptFiles::put(const std::string& key, std::shared_ptr<const std::string> bytes) {
    std::lock_guard lock(m_);
    // Weighed before `bytes` is moved away; the key counts towards the bound too.
    const std::size_t size = bytes->size() + key.size();
    kept_.put(key, std::move(bytes), size);
}

void KeptFiles::set_bound(std::size_t bytes) {
    std::lock_guard lock(m_);
    kept_.set_bound(bytes);
}

std::size_t KeptFiles::bound() const {
    std::lock_guard lock(m_);
    return kept_.bound();
}

std::size_t KeptFiles::bytes() const {
    std::lock_guard lock(m_);
    return kept_.weight();
}

asio::awaitable<std::shared_ptr<const std::string>> KeptFiles::compressed(std::string key,
                                                                          std::shared_ptr<UniqueFd> file,
                                                                          std::size_t size, bool keep) {
    using Answer = std::shared_ptr<const std::string>;
    const auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<offloop::Pending<Answer>>();
    asio::steady_timer wake(ex);
    pending->wake = &wake;
    // Declared after `wake`, so it is destroyed first, while the timer that `pending` points to
    // still exists.
    const offloop::Unhook<Answer> unhook{*pending};
    Answer kept;
    {
        std::lock_guard lock(m_);
        // Looked up under the same lock as the flights: `compress` keeps the bytes and closes the
        // flight in one step, so no request falls between them and starts the work again.
        if (const auto* found = keep ? kept_.find(key) : nullptr) {
            kept = *found;
        } else {
            auto& flight = flights_[key];
            const bool first = !flight;
            // The job reads through the first request's descriptor; those who join add only a
            // waiter.
            if (first) flight = std::make_shared<Job>(Job{key, std::move(file), size, keep, {}});
            flight->waiters.push_back(Waiter{ex, offloop::life_of(ex), pending});
            // The first to ask has it made; a compression that the stop drops answers none.
            if (first && !worker_.post({[this, flight] { compress(flight); },
                                        [this, flight] {
                                            std::lock_guard lock(m_);
                                            close_flight_locked(flight);
                                            answer_locked(*flight, nullptr);
                                        }})) {
                // `flight` refers to the map's own slot, which closing erases; this copy keeps the
                // job alive to be answered.
                const auto job = flight;
                close_flight_locked(job);
                answer_locked(*job, nullptr);
            }
        }
    }
    // The lock is released by now: the wait below must not hold it, since `compress` needs it to
    // answer.
    if (kept) co_return kept;
    co_return co_await offloop::answer_of(pending, wake);
}

void KeptFiles::answer_locked(Job& job, const std::shared_ptr<const std::string>& gz) {
    for (const Waiter& w : job.waiters) {
        // Set before the wake-up, so that the woken request finds it. A null `gz` is an answer as
        // well.
        w.pending->value.emplace(gz);
        offloop::wake_up(w.pending, w.life, w.ex);
    }
    job.waiters.clear();
}

void KeptFiles::close_flight_locked(const std::shared_ptr<Job>& job) {
    const auto it = flights_.find(job->key);
    // Compares the job, not just the key: a racy job leaves the map as it begins, and by its end
    // another may stand there under the same key.
    if (it != flights_.end() && it->second == job) flights_.erase(it);
}

void KeptFiles::compress(const std::shared_ptr<Job>& job) {
    {
        // A racy version's bytes are those of the moment they are read: whoever asks later
        // waits for a read of its own.
        std::lock_guard lock(m_);
        if (!job->keep) close_flight_locked(job);
    }
    if (on_compressing) on_compressing(job->key);
    std::shared_ptr<const std::string> gz;
    try {
        if (auto plain = read_from_start(job->file->get(), job->size)) {
            // 65536 bytes still get the first effort, 65537 the second.
            const gzip::Effort effort = job->size <= best_gzip_file ? gzip::Effort::kept : gzip::Effort::renewed;
            gz = std::make_shared<const std::string>(gzip::compress(*plain, effort));
        }
    } catch (const std::exception&) {
        gz.reset();  // no memory for it: the file goes as it is
    }
    std::lock_guard lock(m_);
    if (gz && job->keep) kept_.put(job->key, gz, gz->size() + job->key.size());
    close_flight_locked(job);
    answer_locked(*job, gz);
}

// Must be called without the lock: the joined thread takes it to finish its job.
void KeptFiles::stop() { worker_.stop(); }

}  // namespace mv::http
