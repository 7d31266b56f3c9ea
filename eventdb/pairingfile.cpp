// The pairing files' owner: slots (lock, identity, worker) per file, the connection cache,
// the waiting policy and every statement run on a pairing file.
#include "eventdb/pairingfile.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/boundedmap.h"
#include "foundation/filekit.h"
#include "foundation/pathlayer.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "foundation/threadkit.h"
#include "foundation/singletons.h"
#include "foundation/textkit.h"

namespace mv::pairingfile {
namespace {

using Clock = std::chrono::steady_clock;

// How long any use waits for another use of the same file (one statement group) to end.
constexpr Wait kLockGrace{250};
// Pause between two tries of a write kept out by another program.
constexpr Wait kRetryPause{20};
constexpr Wait kDefaultBusyWait{5000};
constexpr Wait kMaxBusyWait{60000};
constexpr std::size_t kMaxQueued = 64;
constexpr std::size_t kMaxSlots = 256;

const std::string TABLE = "joueur";
const std::string BLANKS23(23, ' ');
const std::string BLANKS24(24, ' ');

std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// What the file is on disk; a change means another file, or one changed by someone else.
// The write-ahead log is known by its device and inode (0: none seen): it changes with
// every commit, but a log that vanished or was replaced loses what a connection on the
// old one wrote.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    dev_t wal_dev = 0;
    ino_t wal_ino = 0;
    bool same_file(const Identity& o) const { return dev == o.dev && ino == o.ino; }
    bool same_wal(const Identity& o) const { return wal_dev == o.wal_dev && wal_ino == o.wal_ino; }
    // Whether a connection opened on `opened` may go on being used on what is there now.
    bool still(const Identity& opened) const {
        if (!same_file(opened) || size != opened.size || mtime_ns != opened.mtime_ns || ctime_ns != opened.ctime_ns)
            return false;
        // A log that appeared since is SQLite's own (the file went to that mode).
        return opened.wal_ino == 0 || same_wal(opened);
    }
};

std::optional<Identity> identity_of(const std::string& local) {
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Identity id{st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
    struct stat wal {};
    if (::stat((local + "-wal").c_str(), &wal) == 0) {
        id.wal_dev = wal.st_dev;
        id.wal_ino = wal.st_ino;
    }
    return id;
}

// The file's lock. First come, first served with a bounded wait: the worker's writes and
// the readers take turns, none can keep the other out by taking it again at once.
class FileLock {
public:
    bool try_lock() {
        std::lock_guard lk(m_);
        if (held_ || !queue_.empty()) return false;
        held_ = true;
        return true;
    }
    bool lock_until(Clock::time_point deadline) {
        std::unique_lock lk(m_);
        if (!held_ && queue_.empty()) {
            held_ = true;
            return true;
        }
        Waiter me;
        queue_.push_back(&me);
        if (cv_.wait_until(lk, deadline, [&] { return me.granted; })) return true;
        queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
        return false;
    }
    void unlock() {
        {
            std::lock_guard lk(m_);
            if (queue_.empty()) {
                held_ = false;
                return;
            }
            // Handed over: it stays held, by the first one waiting.
            queue_.front()->granted = true;
            queue_.pop_front();
        }
        cv_.notify_all();
    }

private:
    struct Waiter {
        bool granted = false;
    };
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    std::deque<Waiter*> queue_;
};

// Holds a FileLock taken by lock_until / try_lock; frees it on every way out.
class FileLockHold {
public:
    FileLockHold(FileLock& lock, bool owned) : lock_(lock), owned_(owned) {}
    ~FileLockHold() {
        if (owned_) lock_.unlock();
    }
    FileLockHold(const FileLockHold&) = delete;
    FileLockHold& operator=(const FileLockHold&) = delete;
    explicit operator bool() const { return owned_; }
    // Frees it before the hold goes.
    void release() {
        if (owned_) lock_.unlock();
        owned_ = false;
    }

private:
    FileLock& lock_;
    bool owned_;
};

}  // namespace

struct Slot {
    // The file (or the worker's key) the slot serves: its worker's thread is named after it.
    std::string name;
    // The file's glock: every write of the file and every copy of it hold it, taken before
    // `lock`.
    FileLock glock;
    // The file's lock: every use of its connection holds it.
    FileLock lock;
    // Identity of the file the open connection was made on (under `lock`).
    std::optional<Identity> opened;
    // Which connection is open (under `lock`; 0: none): data versions of two are not alike.
    std::uint64_t connection = 0;

    // The worker: jobs run in order on one thread named after the file, started when work
    // arrives and ended after an idle while. A job is a write (a WriteJob, committed with the
    // writes next to it) or not. Last: stopped first, before what its jobs use goes.
    QueueWorker worker;

    explicit Slot(std::string file)
        : name(std::move(file)),
          worker("file:" + std::filesystem::path(name).filename().string(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(kWorkerIdle)) {}
};

namespace {

class Registry {
public:
    std::shared_ptr<Slot> get(const std::string& name) {
        std::lock_guard lk(m_);
        auto it = slots_.find(name);
        if (it != slots_.end()) return it->second;
        if (slots_.size() >= kMaxSlots) evict_idle();
        auto slot = std::make_shared<Slot>(name);
        return slots_.emplace(name, std::move(slot)).first->second;
    }

    std::vector<std::pair<std::string, std::shared_ptr<Slot>>> all() {
        std::lock_guard lk(m_);
        return {slots_.begin(), slots_.end()};
    }

private:
    // Slots nobody holds, with no work queued and no connection in use, go (their
    // connections closed); the registry never grows past its bound with idle names.
    void evict_idle();

    std::mutex m_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
};

Registry& registry() {
    static Registry r;
    return r;
}

Value cache_key(const std::string& file) { return Value::array({file}); }

std::shared_ptr<dbodbc> cached(const std::string& file) {
    return std::static_pointer_cast<dbodbc>(cache_get(DB_CACHE_SECTION, cache_key(file)));
}

// Closes the file's connection and forgets it: the next use opens the file afresh. Only
// under the slot's lock: no other thread uses the connection meanwhile.
void drop(Slot& slot, const std::string& file) {
    slot.opened.reset();
    slot.connection = 0;
    auto con = cached(file);
    cache_remove(DB_CACHE_SECTION, cache_key(file));
    if (!con) return;
    try {
        con->close();
    } catch (...) {
        // The connection is gone either way; the error that led here is the one to report.
    }
}

void Registry::evict_idle() {
    for (auto it = slots_.begin(); it != slots_.end();) {
        Slot& slot = *it->second;
        bool idle = it->second.use_count() == 1;
        idle = idle && slot.worker.idle();
        if (idle && slot.lock.try_lock()) {
            {
                FileLockHold held(slot.lock, true);
                drop(slot, it->first);
            }
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }
}

FileError busy(const std::string& file, const std::string& why) {
    return FileError(Trouble::busy, file, "fichier occupé: " + file + " (" + why + ")");
}

// The file was replaced while a use was on the old one (SQLite then refuses to write the
// old one, or a commit would have gone to it): the use starts again on the new file.
struct Replaced : FileError {
    explicit Replaced(const std::string& file)
        : FileError(Trouble::busy, file, "fichier occupé: " + file + " (remplacé pendant l'utilisation)") {}
};

// The path of `file` on this system, through the path layer.
std::string local_path(const std::string& file) {
    if (pathlayer::has_drive(file)) throw FileError(Trouble::missing, file, "pas sur ce système: " + file);
    return pathlayer::absolute(file);
}

std::uint64_t next_connection_number() {
    static std::mutex m;
    static std::uint64_t last = 0;
    std::lock_guard lk(m);
    return ++last;
}

std::shared_ptr<dbodbc> open_connection(const std::string& file, const std::string& local) {
    std::shared_ptr<top_con> made;
    try {
        made = dbo_create("mdb", local);
    } catch (const db_error& e) {
        throw FileError(Trouble::unopenable, file, e.what());
    }
    auto con = std::dynamic_pointer_cast<dbodbc>(made);
    if (!con) throw FileError(Trouble::no_driver, file, "pilote ODBC manquant pour " + file);
    try {
        con->connect();
    } catch (const db_busy& e) {
        throw busy(file, e.what());
    } catch (const db_error& e) {
        throw FileError(Trouble::unopenable, file, e.what());
    }
    return con;
}

// The default cursor of the file's connection, after the identity check. Holds the
// file's lock. Failures print "erreur sur <file> <error>".
std::shared_ptr<top_curs> cursor_of(Slot& slot, const std::string& file) {
    try {
        const std::string local = local_path(file);
        const auto now = identity_of(local);
        if (!now) {
            drop(slot, file);
            throw FileError(Trouble::missing, file, "fichier introuvable: " + local);
        }
        auto con = cached(file);
        if (con && (!con->_cnx || !slot.opened || !now->still(*slot.opened))) {
            // Closed by someone, or another file (or one changed by another program, or
            // its log gone) is there now: start again on what is there.
            drop(slot, file);
            con.reset();
        }
        if (!con) {
            con = open_connection(file, local);
            cache_set(DB_CACHE_SECTION, cache_key(file), con);
            slot.connection = next_connection_number();
        }
        slot.opened = now;
        auto cursor = con->get_cursor();
        if (!cursor) throw FileError(Trouble::unopenable, file, "pas de curseur sur " + file);
        return cursor;
    } catch (const FileError& e) {
        if (e.trouble() != Trouble::busy) console_line("erreur sur " + file + " " + e.what());
        throw;
    } catch (const std::exception& e) {
        console_line("erreur sur " + file + " " + e.what());
        throw FileError(Trouble::unopenable, file, e.what());
    }
}

// What the path names now; nothing when no file is there.
std::optional<Identity> current_identity(const std::string& file) {
    try {
        return identity_of(local_path(file));
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// Whether the path still names the file the connection was opened on, with the log it
// writes to (a commit into a log that vanished would reach no file the next open reads).
bool same_file_as_opened(const Slot& slot, const std::string& file) {
    const auto now = current_identity(file);
    return now && slot.opened && now->same_file(*slot.opened) &&
           (slot.opened->wal_ino == 0 || now->same_wal(*slot.opened));
}

// After a write of our own: the new size and time are ours, the file stays the same one.
// A file replaced meanwhile is not the one the connection wrote: forget the connection.
void after_write(Slot& slot, const std::string& file) {
    const auto now = current_identity(file);
    if (now && slot.opened && now->same_file(*slot.opened) &&
        (slot.opened->wal_ino == 0 || now->same_wal(*slot.opened)))
        slot.opened = now;
    else
        drop(slot, file);
}

// One try: the file's glock for a write, the file's lock, the connection, `work`. Any
// failure of `work` closes the connection; a lock held elsewhere becomes FileError(busy).
void attempt(const std::string& file, Use use, Clock::time_point deadline, const std::function<void(Session&)>& work) {
    const auto slot = registry().get(file);
    std::optional<FileLockHold> writing;
    if (use == Use::write) {
        writing.emplace(slot->glock, slot->glock.lock_until(deadline));
        if (!*writing) throw busy(file, "sauvegarde ou publication en cours");
    }
    const FileLockHold file_lock(slot->lock, slot->lock.lock_until(std::max(deadline, Clock::now() + kLockGrace)));
    if (!file_lock) throw busy(file, "en cours d'utilisation");
    const auto cursor = cursor_of(*slot, file);
    try {
        const CloseOnExit unit(cursor);  // ends the default cursor's unit of work; it stays open
        Session session(*cursor, *slot, file);
        work(session);
    } catch (const db_busy& e) {
        drop(*slot, file);
        throw busy(file, e.what());
    } catch (const Replaced&) {
        drop(*slot, file);
        throw;
    } catch (...) {
        const bool replaced = !same_file_as_opened(*slot, file);
        drop(*slot, file);
        if (replaced) throw Replaced(file);
        throw;
    }
    if (use == Use::write) after_write(*slot, file);
}

// Tries until `work` gets through or the wait is over; only a lock held elsewhere is
// tried again, every other failure answers at once.
void run_waiting(const std::string& file, Use use, Wait wait, const std::function<void(Session&)>& work,
                 const Wanted& wanted = {}) {
    const auto deadline = Clock::now() + wait;
    bool restarted = false;
    for (;;) {
        if (wanted && !wanted()) throw busy(file, "demande abandonnée");
        try {
            attempt(file, use, deadline, work);
            return;
        } catch (const Replaced&) {
            // Once at once, whatever the wait: the new file is there to be used.
            if (!restarted) {
                restarted = true;
                continue;
            }
            if (Clock::now() + kRetryPause >= deadline) throw;
        } catch (const FileError& e) {
            if (e.trouble() != Trouble::busy || Clock::now() + kRetryPause >= deadline) throw;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

// A statement failure of the owner's own operations, as FileError(failed).
template <class F>
void run_owned(const std::string& file, Use use, Wait wait, F&& work, const Wanted& wanted = {}) {
    try {
        run_waiting(file, use, wait, std::forward<F>(work), wanted);
    } catch (const FileError&) {
        throw;
    } catch (const CheckFailed&) {
        throw;
    } catch (const std::exception& e) {
        throw FileError(Trouble::failed, file, e.what());
    }
}

Value rows_of(top_curs& cursor, const std::string& sql) {
    cursor.sql_execute(sql);
    return cursor.fetchrows();
}

bool one_row(const Value& rows) { return rows.is_array() && rows.size() == 1; }

// SQLite's "PRAGMA data_version" on the session's connection: another number after each
// commit of another connection. Throws when the statement fails.
long long data_version_of(Session& s) {
    s.cursor().execute("PRAGMA data_version");
    const auto row = s.cursor().fetchone();
    std::optional<long long> number;
    if (row && !row->values.empty()) {
        const Value& v = row->values.front();
        // The driver may give the number as a text.
        if (v.is_number_integer())
            number = v.get<long long>();
        else if (v.is_string())
            number = parse_int(v.get<std::string>());
    }
    if (!number) throw std::runtime_error("data_version illisible");
    return *number;
}

// The file's version as a reader records it, taken within a use, and the connection's data
// version (in either journal mode: it tells whether another program committed between two
// of these). None when either cannot be had.
struct SeenInUse {
    Version version;
    long long data_version = -1;
};

std::optional<SeenInUse> seen_in_use(Session& s, const std::string& file) {
    try {
        auto version = version_of(file);
        if (!version) return std::nullopt;
        SeenInUse seen{*version, data_version_of(s)};
        if (version->wal_size >= 0) {
            seen.version.data_version = seen.data_version;
            seen.version.connection = s.connection();
        }
        return seen;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- writes committed together --------------------------------------------------------

// What the writes of one commit keep, seen by the worker that tells them alone until they
// have all been told (see Write::committed).
struct StagedKeeps {
    struct Staged {
        std::type_index type;
        Version seen;
        CommitMark mark;
        detail::AnyReading reading;
    };
    std::string file;
    bool dropped = false;
    std::map<std::string, Staged> by_key;
};
thread_local StagedKeeps* t_staged = nullptr;

// Keeps the last staged value of each key, as keep_written keeps it.
void publish_staged(const StagedKeeps& staged);
// Ends the waits of the readers for what the writes of a commit of ours on `file` keep (see
// Keeping): before any of those writes is answered.
void end_our_commit(const std::string& file);

// A write of a batch: its line of the current try, and whether it has been told its end.
struct Batched {
    std::shared_ptr<Write> write;
    std::optional<std::string> line;
    bool ended = false;
};

// The statements of one write failed: the try is undone, that write is refused alone.
struct WriteFailed {
    std::size_t index;
    std::exception_ptr error;
};

// The commit failed after the audit lines were written: those lines were followed by lines
// saying so, the writes that had one are refused with `error` and the batch ends.
struct CommitFailed {
    std::exception_ptr error;
};

// A write's own failure as its writer hears of it: a failing check is an answer (none: its
// writer tells it), a statement's failure FileError(failed).
std::exception_ptr failure_of(const std::string& file, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CheckFailed&) {
        return nullptr;
    } catch (const FileError&) {
        return error;
    } catch (const std::exception& e) {
        return std::make_exception_ptr(FileError(Trouble::failed, file, e.what()));
    } catch (...) {
        return error;
    }
}

void end_write(Batched& b, WriteEnd end) {
    b.ended = true;
    try {
        if (b.write->done) b.write->done(end);
    } catch (...) {
        // A write delivers its own outcome; nothing may stop the batch.
    }
}

// After lines written for changes that then could not be committed: a line saying so for
// each, so that the run log never shows a change as made that is not in the file.
void log_not_written(const std::vector<std::string>& lines, const std::string& why) {
    std::vector<std::string> followers;
    for (const auto& line : lines) followers.push_back("!!!!!!! NON ÉCRIT (" + audit_text(why) + "): " + line);
    try {
        trace_log_synced(followers);
    } catch (const std::exception& e) {
        console_line("!!!!ERROR journal d'audit non écrit: " + std::string(e.what()));
    }
}

// One try of a batch, in one use of the file: each write's statements, their audit lines
// on the disk, the commit. `span` gets the versions either side of the commit.
void run_batch_once(Session& s, const std::string& file, std::vector<Batched>& batch, Clock::time_point deadline,
                    std::optional<WriteSpan>& span) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Batched& b = batch[i];
        if (b.ended) continue;
        b.line.reset();
        try {
            b.line = b.write->apply(s);
        } catch (const db_busy&) {
            throw;
        } catch (const Replaced&) {
            throw;
        } catch (...) {
            throw WriteFailed{i, std::current_exception()};
        }
        if (b.line) lines.push_back(*b.line);
    }
    if (lines.empty()) {
        // Nothing changed: what was read of the file stays current.
        s.end_unchanged();
        return;
    }
    try {
        trace_log_synced(lines);
    } catch (const std::exception& e) {
        throw FileError(Trouble::unlogged, file, "journal d'audit non écrit: " + std::string(e.what()));
    }
    // Until our commit no other connection can commit: the file is as it was before this
    // batch. After it, the stat is taken before the data version.
    const auto before = seen_in_use(s, file);
    for (;;) {
        try {
            s.commit();
            break;
        } catch (const db_busy& e) {
            // Another program reads the file (rollback journal): the transaction stays open
            // and its commit is tried again, its lines written once.
            if (Clock::now() + kRetryPause < deadline) {
                std::this_thread::sleep_for(kRetryPause);
                continue;
            }
            log_not_written(lines, e.what());
            throw CommitFailed{std::make_exception_ptr(busy(file, e.what()))};
        } catch (const Replaced& e) {
            log_not_written(lines, e.what());
            throw CommitFailed{std::current_exception()};
        } catch (const std::exception& e) {
            log_not_written(lines, e.what());
            throw CommitFailed{std::make_exception_ptr(FileError(Trouble::failed, file, e.what()))};
        }
    }
    const auto after = seen_in_use(s, file);
    if (before && after && before->data_version == after->data_version) span = WriteSpan{before->version, after->version, {s.connection(), after->data_version}};
}

// Runs the writes taken off a file's queue together (see post_write), each answered once.
void run_batch(const std::string& file, std::vector<std::shared_ptr<Write>> writes) {
    std::vector<Batched> batch;
    for (auto& w : writes) {
        bool take = true;
        try {
            take = !w->start || w->start();
        } catch (...) {
            take = false;
        }
        if (take) batch.push_back(Batched{std::move(w), std::nullopt, false});
    }
    const auto end_all = [&](const std::exception_ptr& error) {
        for (auto& b : batch)
            if (!b.ended) end_write(b, {error, {}});
    };
    bool restarted = false;
    for (;;) {
        Clock::time_point deadline{};
        bool any = false;
        for (auto& b : batch) {
            if (b.ended) continue;
            if (b.write->wanted && !b.write->wanted()) {
                end_write(b, {std::make_exception_ptr(busy(file, "demande abandonnée")), {}});
                continue;
            }
            deadline = any ? std::max(deadline, b.write->deadline) : b.write->deadline;
            any = true;
        }
        if (!any) return;
        std::optional<WriteSpan> span;
        try {
            attempt(file, Use::write, deadline,
                    [&](Session& s) { run_batch_once(s, file, batch, deadline, span); });
        } catch (const WriteFailed& failed) {
            // Refused alone: a failing check as an answer, a failing statement as an error.
            end_write(batch[failed.index], {failure_of(file, failed.error), {}});
            continue;  // the others again, at once
        } catch (const CommitFailed& failed) {
            for (auto& b : batch)
                if (!b.ended && b.line) end_write(b, {failed.error, {}});
            end_all({});
            return;
        } catch (const Replaced&) {
            // Once at once, whatever the wait: the new file is there to be used.
            if (!restarted) {
                restarted = true;
                continue;
            }
            const auto error = std::current_exception();
            for (auto& b : batch)
                if (!b.ended && Clock::now() + kRetryPause >= b.write->deadline) end_write(b, {error, {}});
            std::this_thread::sleep_for(kRetryPause);
            continue;
        } catch (const FileError& e) {
            const auto error = std::current_exception();
            if (e.trouble() == Trouble::unlogged) {
                // Nothing committed: the writes that changed something are not written; those
                // that changed nothing are answered as they went.
                for (auto& b : batch)
                    if (!b.ended && b.line) end_write(b, {error, {}});
                end_all({});
                return;
            }
            if (e.trouble() != Trouble::busy) {
                end_all(error);
                return;
            }
            // Those whose wait is over are answered; the others try again after a pause.
            for (auto& b : batch)
                if (!b.ended && Clock::now() + kRetryPause >= b.write->deadline) end_write(b, {error, {}});
            std::this_thread::sleep_for(kRetryPause);
            continue;
        } catch (const std::exception& e) {
            end_all(std::make_exception_ptr(FileError(Trouble::failed, file, e.what())));
            return;
        } catch (...) {
            end_all(std::current_exception());
            return;
        }
        // Committed (or nothing changed): the first change with the commit's span, the later
        // ones on top of it; what they build is kept once they all have, then each is told.
        std::vector<WriteEnd> ends(batch.size());
        bool first = true;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (batch[i].ended || !batch[i].line || !span) continue;
            ends[i].span = first ? *span : WriteSpan{span->after, span->after, span->mark};
            ends[i].after_others = !first;
            first = false;
        }
        StagedKeeps staged{file, false, {}};
        t_staged = &staged;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (batch[i].ended || !ends[i].span) continue;
            // A change that builds nothing leaves the file as no value kept for the others
            // knows it.
            if (!batch[i].write->committed) staged.dropped = true;
            if (staged.dropped) continue;
            try {
                batch[i].write->committed(ends[i]);
            } catch (...) {
                // What a write builds on its commit is never a reason to fail it.
                staged.dropped = true;
            }
        }
        t_staged = nullptr;
        if (!staged.dropped) publish_staged(staged);
        end_our_commit(file);
        for (std::size_t i = 0; i < batch.size(); ++i)
            if (!batch[i].ended) end_write(batch[i], std::move(ends[i]));
        return;
    }
}

// A write on its file's worker: the writes waiting right behind it are committed with it.
struct WriteJob {
    Slot* slot;
    std::string key;
    std::shared_ptr<Write> write;

    void operator()() const {
        std::vector<std::shared_ptr<Write>> writes{write};
        for (const QueueWorker::Job& next : slot->worker.take_front_while(
                 [](const QueueWorker::Job& job) { return job.run.target<WriteJob>() != nullptr; }))
            writes.push_back(next.run.target<WriteJob>()->write);
        try {
            run_batch(key, std::move(writes));
        } catch (...) {
            // A write delivers its own outcome.
        }
    }
};

}  // namespace

// The store of what was read of the files (its interface: "reads kept until the file changes").
namespace {

constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kDefaultKeptMiB = 64;
constexpr std::size_t kMaxKeptMiB = 4096;
// Files whose last commit of ours is remembered for the reads in progress.
constexpr std::size_t kForgottenFiles = 256;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class KeptStore {
public:
    // What a read remembers from before it started: the commits of ours it may have missed,
    // and its start (a change after that moment gives the file another version).
    struct Ticket {
        std::uint64_t seq = 0;
        std::int64_t started_ns = 0;
    };

    Ticket ticket() {
        std::lock_guard lk(m_);
        return {seq_, now_ns()};
    }

    std::shared_ptr<const void> find(const std::string& file, const std::string& key, std::type_index type,
                                     const Version& seen) {
        const std::int64_t now = now_ns();
        const std::string& k = lookup_key(file, key);
        std::lock_guard lk(m_);
        const Entry* e = kept_.peek(k);
        if (!e || e->type != type || !e->current || !(e->version == seen) || now >= e->serves_until_ns) return nullptr;
        kept_.find(k);
        return e->value;
    }

    // The same, also past the margin: `due` is set when the value should be read again (at
    // most once a second for an entry, whoever asks).
    std::shared_ptr<const void> find_or_due(const std::string& file, const std::string& key, std::type_index type,
                                            const Version& seen, bool& due) {
        const std::int64_t now = now_ns();
        const std::string& k = lookup_key(file, key);
        due = false;
        std::lock_guard lk(m_);
        Entry* e = kept_.peek(k);
        if (!e || e->type != type) return nullptr;
        // While a commit of ours is made, the file as it was before it: not answered yet.
        if (!e->current || !(e->version == seen)) return before_our_commit(file, *e) ? e->value : nullptr;
        if (now >= e->serves_until_ns && now - e->read_asked_ns >= kAskAgainNs) {
            e->read_asked_ns = now;
            due = true;
        }
        kept_.find(k);
        return e->value;
    }

    std::shared_ptr<const void> earlier(const std::string& file, const std::string& key, std::type_index type) {
        const std::string& k = lookup_key(file, key);
        std::lock_guard lk(m_);
        const Entry* e = kept_.peek(k);
        if (!e || e->type != type) return nullptr;
        return e->value;
    }

    // A write of ours announced on `file` (Keeping): its number.
    std::uint64_t announce(const std::string& file) {
        std::lock_guard lk(m_);
        const std::uint64_t id = ++announced_seq_;
        announced_.push_back({id, file, std::this_thread::get_id(), false, std::nullopt});
        return id;
    }

    void withdraw(std::uint64_t id) {
        {
            std::lock_guard lk(m_);
            std::erase_if(announced_, [id](const Announced& a) { return a.id == id; });
        }
        kept_cv_.notify_all();
    }

    // The commits of ours on `file` have kept what they make (or will not): their readers go on.
    void end_committing(const std::string& file) {
        {
            std::lock_guard lk(m_);
            std::erase_if(announced_, [&](const Announced& a) { return a.committing && a.file == file; });
        }
        kept_cv_.notify_all();
    }

    bool announced(const std::string& file) {
        std::lock_guard lk(m_);
        return std::any_of(announced_.begin(), announced_.end(), [&](const Announced& a) { return a.file == file; });
    }

    // A commit of ours on `file` begins in this thread; before it the file was at `before`
    // (none: unknown). A write announced by another thread whose commit is over but whose
    // keeping is not: what was kept before that commit no longer serves, since this commit
    // may be answered first.
    void committing(const std::string& file, const std::optional<Version>& before) {
        std::lock_guard lk(m_);
        const auto self = std::this_thread::get_id();
        for (Announced& a : announced_) {
            if (a.file != file) continue;
            if (a.by == self) {
                a.committing = true;
                a.before = before;
            } else if (a.committing) {
                a.before.reset();
            }
        }
    }

    // While a commit of ours announced on `file` has not kept what it makes: the value of
    // `key` kept for the file as it was just before that commit, if any.
    std::shared_ptr<const void> before_our_commit(const std::string& file, const std::string& key,
                                                  std::type_index type) {
        const std::string& k = lookup_key(file, key);
        std::lock_guard lk(m_);
        const Entry* e = kept_.peek(k);
        if (!e || e->type != type || !before_our_commit(file, *e)) return nullptr;
        return e->value;
    }

    // The values of `type` kept for `file` read at the version `seen`, with their keys.
    std::vector<std::pair<std::string, std::shared_ptr<const void>>> at_version(const std::string& file,
                                                                                std::type_index type,
                                                                                const Version& seen) {
        std::vector<std::pair<std::string, std::shared_ptr<const void>>> out;
        std::lock_guard lk(m_);
        kept_.for_each([&](const Entry& e) {
            if (e.file == file && e.type == type && e.version == seen) out.emplace_back(e.key, e.value);
        });
        return out;
    }

    // Waits, at most until `deadline`, while a write of ours announced on `file` has begun its
    // commit and not yet kept what it makes; true when it waited.
    bool wait_for_keeping(const std::string& file, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(m_);
        const auto awaited = [&] {
            return std::any_of(announced_.begin(), announced_.end(),
                               [&](const Announced& a) { return a.committing && a.file == file; });
        };
        if (!awaited()) return false;
        kept_cv_.wait_until(lk, deadline, [&] { return !awaited(); });
        return true;
    }

    std::shared_ptr<const void> last(const std::string& file, const std::string& key, std::type_index type) {
        const std::string& k = lookup_key(file, key);
        std::lock_guard lk(m_);
        const Entry* e = kept_.peek(k);
        if (!e || e->type != type || e->before_our_commit) return nullptr;
        kept_.find(k);
        return e->value;
    }

    void put(const std::string& file, const std::string& key, std::type_index type, const Version& seen,
             const CommitMark& mark, const detail::AnyReading& r, const Ticket& ticket) {
        const std::size_t bound = read_cache_share();
        std::lock_guard lk(m_);
        // A commit of ours since the read began: the value may be from before it.
        if (forgotten_since(file, ticket.seq)) return;
        const std::string k = full_key(file, key);
        const std::int64_t margin = std::chrono::nanoseconds(racy_margin).count();
        const std::int64_t changed = seen.changed_ns();
        // A version with the connection's data version tells every commit apart by itself.
        const bool exact = seen.data_version >= 0;
        const std::int64_t until = exact || ticket.started_ns - changed >= margin ? kNoEnd : changed + margin;
        kept_.set_bound(bound);
        kept_.put(k, Entry{file, key, type, r.value, seen, true, false, until, 0, mark},
                  r.bytes + k.size() + key.size() + sizeof(Entry));
    }

    // The value of `key` read at `seen` whose margin is over, when `now` (the connection's mark
    // read just now) shows that no other program has committed since it was read: it then
    // serves on for as long as the file keeps that version.
    std::shared_ptr<const void> confirm(const std::string& file, const std::string& key, std::type_index type,
                                        const Version& seen, const CommitMark& now) {
        const std::string& k = lookup_key(file, key);
        std::lock_guard lk(m_);
        Entry* e = kept_.peek(k);
        if (!e || e->type != type || !e->current || !(e->version == seen)) return nullptr;
        if (!now.known() || !(e->mark == now)) return nullptr;
        e->serves_until_ns = kNoEnd;
        kept_.find(k);
        return e->value;
    }

    // Whether a value of `key` read at `seen` is kept but past its margin (confirm may serve it).
    bool past_margin(const std::string& file, const std::string& key, std::type_index type, const Version& seen) {
        const std::string& k = lookup_key(file, key);
        std::lock_guard lk(m_);
        const Entry* e = kept_.peek(k);
        return e && e->type == type && e->current && e->version == seen && e->mark.known();
    }

    void forget(const std::string& file) {
        std::lock_guard lk(m_);
        ++seq_;
        forgotten_[file] = seq_;
        if (forgotten_.size() > kForgottenFiles) {
            // The oldest record goes; reads that began before it count as having missed it.
            auto oldest = forgotten_.begin();
            for (auto it = forgotten_.begin(); it != forgotten_.end(); ++it)
                if (it->second < oldest->second) oldest = it;
            floor_ = std::max(floor_, oldest->second);
            forgotten_.erase(oldest);
        }
        kept_.for_each([&](Entry& e) {
            if (e.file == file) {
                e.current = false;
                e.before_our_commit = true;
            }
        });
    }

    void clear() {
        std::lock_guard lk(m_);
        kept_.clear();
        ++seq_;
        floor_ = seq_;
        forgotten_.clear();
    }

    std::pair<std::size_t, std::size_t> size() {
        std::lock_guard lk(m_);
        return {kept_.size(), kept_.weight()};
    }

private:
    struct Entry {
        std::string file;
        std::string key;
        std::type_index type;
        std::shared_ptr<const void> value;
        Version version;
        bool current;
        bool before_our_commit;  // never served again, not even as the last read
        std::int64_t serves_until_ns;
        std::int64_t read_asked_ns = 0;  // when find_or_due last asked for a read
        CommitMark mark;                 // the connection's when the value was read
    };
    static constexpr std::int64_t kAskAgainNs = 1'000'000'000;

    static std::string full_key(const std::string& file, const std::string& key) {
        std::string k = file;
        k += '\0';
        k += key;
        return k;
    }
    // The same in the calling thread's own text, for a look-up: no allocation once it has room.
    static const std::string& lookup_key(const std::string& file, const std::string& key) {
        thread_local std::string k;
        k.assign(file);
        k += '\0';
        k += key;
        return k;
    }

    // Whether `e` was read at the version `file` had just before a commit of ours that has
    // not kept what it makes yet (under m_).
    bool before_our_commit(const std::string& file, const Entry& e) const {
        return std::any_of(announced_.begin(), announced_.end(), [&](const Announced& a) {
            return a.committing && a.file == file && a.before && *a.before == e.version;
        });
    }

    bool forgotten_since(const std::string& file, std::uint64_t seq) const {
        const auto it = forgotten_.find(file);
        return (it != forgotten_.end() ? it->second : floor_) > seq;
    }

    // Writes of ours whose makers keep what they change (a few at a time: one per file's writer).
    struct Announced {
        std::uint64_t id;
        std::string file;
        std::thread::id by;             // the thread that makes the write and commits it
        bool committing;                // its commit has begun
        std::optional<Version> before;  // the file just before that commit
    };

    std::mutex m_;
    std::condition_variable kept_cv_;
    std::vector<Announced> announced_;
    std::uint64_t announced_seq_ = 0;
    // Bounded by the setting at each put and by kKeptEntries; the least recently used go first.
    LeastRecentlyUsed<std::string, Entry> kept_{0, kKeptEntries};
    std::uint64_t seq_ = 0;
    std::map<std::string, std::uint64_t> forgotten_;
    std::uint64_t floor_ = 0;
};

// Never destroyed: its values may come from a plug-in's code, and nothing at process exit
// needs them freed.
KeptStore& kept_store() {
    static KeptStore& store = *new KeptStore;
    return store;
}

}  // namespace

Wait busy_wait() {
    const double seconds =
        getcfg_number("general", "busy_wait", kDefaultBusyWait.count() / 1000.0, 0, kMaxBusyWait.count() / 1000.0);
    return Wait(static_cast<long long>(seconds * 1000));
}

std::string round_column(int rnd, std::string_view suffix) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Rd%02d", rnd);
    return std::string(buf) + std::string(suffix);
}

// ---- the model's reads ----------------------------------------------------------------

namespace {

// The operator's console line for a file named as a pairing file that the first read cannot
// use: either it cannot be read (its permissions), or it is not a pairing file (not a
// database, or one without the pairing tables). Once per version of the file: every request
// for the tournament reads it again. A file busy, missing or without its driver is told
// elsewhere.
void report_unusable(const std::string& file, const std::exception& error) {
    if (const auto* trouble = dynamic_cast<const FileError*>(&error);
        trouble && trouble->trouble() != Trouble::unopenable && trouble->trouble() != Trouble::failed)
        return;
    std::string local;
    try {
        local = local_path(file);
    } catch (const FileError&) {
        return;
    }
    const auto id = identity_of(local);
    if (!id) return;
    // Asked, not opened: closing a descriptor of the file would drop the locks that this
    // process's connections hold on it.
    const int access_error = ::faccessat(AT_FDCWD, local.c_str(), R_OK, AT_EACCESS) == 0 ? 0 : errno;
    const std::string line =
        access_error == EACCES || access_error == EPERM
            ? "fichier d'appariements illisible (droits d'accès) : " + local
            : local + " n'est pas un fichier d'appariements (" + split(error.what(), '\n').front() + ")";
    const std::string version = std::to_string(id->dev) + ':' + std::to_string(id->ino) + ':' +
                                std::to_string(id->size) + ':' + std::to_string(id->mtime_ns) + ':' +
                                std::to_string(id->ctime_ns) + '\n' + line;
    static std::mutex mutex;
    static ClearedWhenFull<std::string, std::string> reported(kMaxSlots);
    {
        std::lock_guard lock(mutex);
        std::string& last = reported[file];
        if (last == version) return;
        last = version;
    }
    console_line(line);
}

}  // namespace

std::vector<std::vector<Value>> read_info(const std::string& file, Wait wait) {
    std::vector<std::vector<Value>> rows;
    try {
        run_waiting(file, Use::read, wait, [&](Session& s) {
            rows.clear();
            s.cursor().sql_execute("select * from info");
            for (auto& row : s.cursor().fetchall()) rows.push_back(std::move(row.values));
        });
    } catch (const std::exception& e) {
        report_unusable(file, e);
        throw;
    }
    return rows;
}

Value read_players(const std::string& file, Wait wait) {
    Value rows;
    run_waiting(file, Use::read, wait,
                [&](Session& s) { rows = rows_of(s.cursor(), "select * from " + TABLE + " order by Ref"); });
    return rows;
}

// ---- result entry ---------------------------------------------------------------------

EntryOutcome enter_result(Session& s, Entry kind, const Board& board, int code1, int code2) {
    const std::string RES = round_column(board.rnd, "Res");
    const std::string ADV = round_column(board.rnd, "Adv");
    const std::string R1 = std::to_string(board.ref1);
    const std::string R2 = std::to_string(board.ref2);
    auto check_free = [&](const std::string& a, const std::string& b) {
        return "select Nom, Prenom, " + RES + " from " + TABLE + " where Ref=" + a + " and " + RES + " = 0 and " + ADV +
               "=" + b;
    };
    auto check_any = [&](const std::string& a, const std::string& b) {
        return "select Nom, Prenom, " + RES + " from " + TABLE + " where Ref=" + a + " and " + ADV + "=" + b;
    };
    auto update = [&](int code, const std::string& a, const std::string& b) {
        return "update " + TABLE + " set " + RES + " = " + std::to_string(code) + " where Ref=" + a + " and " + ADV +
               "=" + b;
    };

    // A check that fails counts as no row: the board is refused with the error shown.
    auto checked = [&](top_curs& cursor, const std::string& sql) {
        try {
            return rows_of(cursor, sql);
        } catch (const db_busy&) {
            throw;
        } catch (const std::exception& e) {
            throw CheckFailed(e.what());
        }
    };

    top_curs& cursor = s.cursor();
    EntryOutcome out;
    if (kind == Entry::first) {
        out.rows1 = checked(cursor, check_free(R1, R2));
        out.rows2 = checked(cursor, check_free(R2, R1));
        if (!(one_row(out.rows1) && one_row(out.rows2) && code1 != 0)) {
            out.rows1 = checked(cursor, check_any(R1, R2));
            out.rows2 = checked(cursor, check_any(R2, R1));
            return out;
        }
    } else {
        out.rows1 = checked(cursor, check_any(R1, R2));
        out.rows2 = checked(cursor, check_any(R2, R1));
        if (!(one_row(out.rows1) && one_row(out.rows2))) return out;
    }
    cursor.execute(update(code1, R1, R2));
    out.count += cursor.crsr->rowcount();
    cursor.execute(update(code2, R2, R1));
    out.count += cursor.crsr->rowcount();
    out.written = true;
    return out;
}

EntryOutcome enter_result(const std::string& file, Entry kind, const Board& board, int code1, int code2, Wait wait,
                          const Wanted& wanted) {
    EntryOutcome out;
    try {
        run_owned(
            file, Use::write, wait,
            [&](Session& s) {
                out = enter_result(s, kind, board, code1, code2);
                if (!out.written) return;
                out.written = false;
                // Until our commit no other connection can commit: the file is as it was
                // before this write. After it, the stat is taken before the data version.
                const auto before = seen_in_use(s, file);
                s.commit();
                out.written = true;
                const auto after = seen_in_use(s, file);
                if (before && after && before->data_version == after->data_version)
                    out.span = WriteSpan{before->version, after->version, {s.connection(), after->data_version}};
            },
            wanted);
    } catch (const CheckFailed& e) {
        // The connection was closed with the failure; nothing was written.
        console_line("erreur sur " + file + " " + e.what());
        out = EntryOutcome{};
        out.rows1 = Value::object();
        out.rows2 = Value::object();
        out.check_error = e.what();
    }
    return out;
}

// ---- check-in -------------------------------------------------------------------------

std::string checkin_update_statement() { return "update " + TABLE + " set Pointe = ? where Ref = ? and Nom = ?"; }

std::string checkin_count_statement() { return "select count(*) as nbr from " + TABLE + " where Ref = ? and Nom = ?"; }

Value checkin_queries() {
    Value t = Value::object();
    t["joueurs0"] =
        "select Nom, Prenom, Pointe, RefFFE, Ref from " + TABLE + " where Nom <> 'EXEMPT'" + "\n" + BLANKS23;
    t["joueurs_t"] =
        "select Nom, Prenom, Pointe, RefFFE, Ref from " + TABLE + " where Nom like 'SOLO%'" + "\n" + BLANKS23;
    t["joueurs"] = "select Nom, Prenom, Pointe, FideCode, FideTitre, Federation, Club, ClubRef, Commentaire,\n" +
                   BLANKS23 + "Ligue, Elo, Rapide, Blitz, RefFFE, Ref, 'All' as TrnID\n" + BLANKS23 + "from " + TABLE +
                   " where Nom <> 'EXEMPT' order by Nom, Prenom" + "\n" + BLANKS23;
    return t;
}

std::string checkin_list_statement(std::string_view trn_id) {
    // The identifier is the event file's own text; quoted as an SQL literal all the same.
    std::string id;
    for (char c : trn_id) {
        id += c;
        if (c == '\'') id += '\'';
    }
    return "select Nom, Prenom, Pointe, FideCode, FideTitre, Federation, Club, ClubRef, Commentaire,\n" + BLANKS24 +
           "Ligue, Elo, Rapide, Blitz, RefFFE, Ref, CP, '" + id + "' as TrnID\n" + BLANKS24 + "from " + TABLE +
           " where Nom <> 'EXEMPT' order by Nom, Prenom\n" + BLANKS24;
}

long long set_checkin(Session& s, const Value& ref, bool pointe, const Value& nom) {
    s.cursor().execute(checkin_update_statement(), {Value(pointe), ref, nom});
    return s.cursor().crsr->rowcount();
}

long long set_checkin(const std::string& file, const Value& ref, bool pointe, const Value& nom, Wait wait,
                      const Wanted& wanted, std::optional<WriteSpan>* span) {
    long long count = 0;
    run_owned(
        file, Use::write, wait,
        [&](Session& s) {
            if (span) span->reset();
            count = set_checkin(s, ref, pointe, nom);
            // As for a result: the file on either side of the commit, nothing else between.
            const auto before = span ? seen_in_use(s, file) : std::nullopt;
            s.commit();
            if (!span) return;
            const auto after = seen_in_use(s, file);
            if (before && after && before->data_version == after->data_version)
                *span = WriteSpan{before->version, after->version, {s.connection(), after->data_version}};
        },
        wanted);
    return count;
}

Value checkin_list(const std::string& file, std::string_view trn_id) {
    Value rows;
    run_owned(file, Use::read, NO_WAIT,
              [&](Session& s) { rows = rows_of(s.cursor(), checkin_list_statement(trn_id)); });
    return rows;
}

// ---- any statement --------------------------------------------------------------------

std::uint64_t Session::connection() const { return slot_.connection; }

void Session::commit() {
    if (!same_file_as_opened(slot_, file_)) throw Replaced(file_);
    // The file may show its new version before the commit returns: from here a reader that
    // finds nothing kept is answered as the file was before it, or waits for what a write of
    // ours announced keeps.
    if (kept_store().announced(file_)) {
        const auto before = seen_in_use(*this, file_);
        kept_store().committing(file_, before ? std::optional<Version>(before->version) : std::nullopt);
    }
    try {
        cursor_.commit();
    } catch (...) {
        // Whether anything reached the file is not known: what was read of it goes too.
        forget(file_);
        throw;
    }
    forget(file_);
}

void Session::end_unchanged() { cursor_.commit(); }

void run(const std::string& file, Use use, Wait wait, const std::function<void(Session&)>& work) {
    run_waiting(file, use, wait, work);
}

std::shared_ptr<dbodbc> connection(const std::string& file) {
    const auto slot = registry().get(file);
    const FileLockHold file_lock(slot->lock, slot->lock.lock_until(Clock::now() + busy_wait()));
    if (!file_lock) throw busy(file, "en cours d'utilisation");
    cursor_of(*slot, file);
    return cached(file);
}

namespace {


}  // namespace

void close_all() {
    console_line("closing....");
    auto slots = registry().all();
    // Each worker ends after its job; the jobs not begun are answered as not run, and those
    // posted meanwhile start it again once its stop is over.
    for (const auto& entry : slots) entry.second->worker.stop();
    // After the workers: none of them can keep a value once the store is emptied.
    kept_store().clear();
    // A connection is closed only under its file's lock, whoever made it: an entry of the
    // cache that no slot knew gets its slot here.
    for (const Value& key : cache_list(DB_CACHE_SECTION).keys()) {
        if (!key.is_array() || key.size() != 1 || !key[0].is_string()) continue;
        const std::string file = key[0].get<std::string>();
        const bool known = std::any_of(slots.begin(), slots.end(), [&](const auto& e) { return e.first == file; });
        if (!known) slots.emplace_back(file, registry().get(file));
    }
    for (const auto& [file, slot] : slots) {
        const FileLockHold file_lock(slot->lock, slot->lock.lock_until(Clock::now() + busy_wait()));
        if (!file_lock) throw busy(file, "en cours d'utilisation");
        drop(*slot, file);
    }
}

void dump() {
    CacheView section = cache_list(DB_CACHE_SECTION);
    for (const Value& key : section.keys()) {
        const auto con = std::static_pointer_cast<dbodbc>(section.get(key));
        const std::string shown = con ? "<dbodbc " + con->_db_path + (con->_cnx ? "" : " closed") + ">" : "None";
        console_line(": " + text_form(key) + " " + shown);
    }
}

// ---- reads kept until the file changes -----------------------------------------------

std::int64_t Version::changed_ns() const { return std::max({mtime_ns, ctime_ns, wal_mtime_ns}); }

namespace {

// A file's local path and its write-ahead log's.
struct LocalPaths {
    std::string file;
    std::string wal;
};

// The local paths of `file`, an absolute one's worked out once (the round feed asks a file's
// version at every request); null for a path not on this system.
std::shared_ptr<const LocalPaths> local_paths(const std::string& file) {
    static std::mutex m;
    static auto& known = *new ClearedWhenFull<std::string, std::shared_ptr<const LocalPaths>>(256);
    const bool absolute = !file.empty() && file.front() == '/';
    if (absolute) {
        std::lock_guard lock(m);
        if (const auto* found = known.find(file)) return *found;
    }
    std::string local;
    try {
        local = local_path(file);
    } catch (const FileError&) {
        return nullptr;
    }
    auto made = std::make_shared<const LocalPaths>(LocalPaths{local, local + "-wal"});
    if (absolute) {
        std::lock_guard lock(m);
        known[file] = made;
    }
    return made;
}

}  // namespace

std::optional<Version> version_of(const std::string& file) {
    const auto paths = local_paths(file);
    if (!paths) return std::nullopt;
    const std::string& local = paths->file;
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Version v;
    v.dev = st.st_dev;
    v.ino = st.st_ino;
    v.size = st.st_size;
    v.mtime_ns = ns_of(st.st_mtim);
    v.ctime_ns = ns_of(st.st_ctim);
    struct stat wal {};
    if (::stat(paths->wal.c_str(), &wal) == 0) {
        v.wal_size = wal.st_size;
        v.wal_mtime_ns = std::max(ns_of(wal.st_mtim), ns_of(wal.st_ctim));
    }
    return v;
}

namespace {

// The file's connection's mark now (a statement on it, no wait: busy while another program
// locks the file). Unknown when the file is not there.
CommitMark mark_now(const std::string& file) {
    CommitMark mark;
    try {
        run_waiting(file, Use::read, NO_WAIT, [&](Session& s) {
            mark.data_version = data_version_of(s);
            mark.connection = s.connection();
        });
    } catch (const FileError&) {
        throw;
    } catch (const std::exception& e) {
        throw FileError(Trouble::failed, file, e.what());
    }
    return mark;
}

// The mark a version read with the connection's data version carries.
CommitMark mark_of(const std::optional<Version>& seen) {
    if (!seen || seen->data_version < 0) return {};
    return {seen->connection, seen->data_version};
}

}  // namespace

std::optional<Version> version_read(const std::string& file) {
    auto seen = version_of(file);
    if (!seen || seen->wal_size < 0) return seen;
    // Read before the read it stands for: a commit after it gives another number, so a value
    // is never kept under a version newer than what it was read from.
    try {
        run_waiting(file, Use::read, NO_WAIT, [&](Session& s) {
            seen->data_version = data_version_of(s);
            seen->connection = s.connection();
        });
    } catch (const FileError&) {
        throw;
    } catch (const std::exception& e) {
        throw FileError(Trouble::failed, file, e.what());
    }
    return seen;
}

namespace detail {

std::shared_ptr<const void> kept_any(const std::string& file, const std::string& key, std::type_index type,
                                     const Version& seen) {
    if (t_staged && t_staged->file == file) {
        if (t_staged->dropped) return nullptr;
        const auto it = t_staged->by_key.find(key);
        if (it != t_staged->by_key.end())
            return it->second.type == type && it->second.seen == seen ? it->second.reading.value : nullptr;
    }
    return kept_store().find(file, key, type, seen);
}

std::shared_ptr<const void> kept_or_due_any(const std::string& file, const std::string& key, std::type_index type,
                                            const Version& seen, bool& due) {
    return kept_store().find_or_due(file, key, type, seen, due);
}

std::shared_ptr<const void> last_any(const std::string& file, const std::string& key, std::type_index type) {
    return kept_store().last(file, key, type);
}

std::shared_ptr<const void> earlier_any(const std::string& file, const std::string& key, std::type_index type) {
    return kept_store().earlier(file, key, type);
}

std::vector<std::pair<std::string, std::shared_ptr<const void>>> at_version_any(const std::string& file,
                                                                                std::type_index type,
                                                                                const Version& seen) {
    auto out = kept_store().at_version(file, type, seen);
    if (t_staged && t_staged->file == file) {
        // Within a commit's writes: what the ones before have made for that version first.
        if (t_staged->dropped) return {};
        std::erase_if(out, [&](const auto& kv) { return t_staged->by_key.count(kv.first) != 0; });
        for (const auto& [key, value] : t_staged->by_key)
            if (value.type == type && value.seen == seen) out.emplace_back(key, value.reading.value);
    }
    return out;
}

void keep_written_any(const std::string& file, const std::string& key, std::type_index type, const Version& seen,
                      const CommitMark& mark, const AnyReading& r) {
    if (t_staged && t_staged->file == file) {
        if (!t_staged->dropped) t_staged->by_key.insert_or_assign(key, StagedKeeps::Staged{type, seen, mark, r});
        return;
    }
    KeptStore& store = kept_store();
    store.put(file, key, type, seen, mark, r, store.ticket());
}

std::shared_ptr<const void> kept_sure_any(const std::string& file, const std::string& key, std::type_index type,
                                          const Version& seen) {
    if (t_staged && t_staged->file == file) {
        // Within a commit's writes: what the ones before have made, or nothing when dropped.
        if (t_staged->dropped || t_staged->by_key.count(key) != 0) return kept_any(file, key, type, seen);
    }
    KeptStore& store = kept_store();
    if (auto hit = store.find(file, key, type, seen)) return hit;
    if (!store.past_margin(file, key, type, seen)) return nullptr;
    try {
        return store.confirm(file, key, type, seen, mark_now(file));
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::pair<std::shared_ptr<const void>, bool> kept_read_any(const std::string& file, const std::string& key,
                                                           std::type_index type,
                                                           const std::function<AnyReading()>& read) {
    KeptStore& store = kept_store();
    const auto ticket = store.ticket();
    AnyReading r;
    try {
        auto seen = version_read(file);
        if (seen) {
            if (auto hit = store.find(file, key, type, *seen)) return {std::move(hit), true};
        }
        // While a commit of ours is made, the file as it was before it serves: the write is not
        // answered yet. Right after it, what its write keeps comes in a moment: the file is not
        // read again for it.
        if (auto before = store.before_our_commit(file, key, type)) return {std::move(before), false};
        if (store.wait_for_keeping(file, std::chrono::steady_clock::now() + kKeepingWait)) {
            seen = version_read(file);
            if (seen) {
                if (auto hit = store.find(file, key, type, *seen)) return {std::move(hit), true};
            }
        }
        // The mark before the read: a commit after it shows, so the value is never confirmed
        // past one it did not see.
        // When the file's connection cannot tell it the mark is unknown, and nothing read
        // without one is confirmed later. Another program locks the file: the last value read
        // serves at once, and without one the read goes on, which may be made of what the
        // values it uses last read. Not a pairing file: the read meets it and reports it.
        CommitMark mark;
        if (!seen || seen->data_version >= 0) {
            mark = mark_of(seen);
        } else {
            try {
                mark = mark_now(file);
            } catch (const FileError& e) {
                if (e.trouble() == Trouble::busy) {
                    if (auto last = store.last(file, key, type)) return {std::move(last), false};
                }
            }
        }
        if (seen && store.past_margin(file, key, type, *seen)) {
            if (auto hit = store.confirm(file, key, type, *seen, mark)) return {std::move(hit), true};
        }
        r = read();
        if (seen && r.keep) store.put(file, key, type, *seen, mark, r, ticket);
    } catch (const FileError& e) {
        if (e.trouble() != Trouble::busy) throw;
        if (auto last = store.last(file, key, type)) return {std::move(last), false};
        throw;
    }
    return {std::move(r.value), r.keep};
}

}  // namespace detail

void forget(const std::string& file) { kept_store().forget(file); }

namespace {

void end_our_commit(const std::string& file) { kept_store().end_committing(file); }

void publish_staged(const StagedKeeps& staged) {
    KeptStore& store = kept_store();
    for (const auto& [key, value] : staged.by_key)
        store.put(staged.file, key, value.type, value.seen, value.mark, value.reading, store.ticket());
}

}  // namespace

void drop_staged_keeps(const std::string& file) {
    if (!t_staged || t_staged->file != file) return;
    t_staged->dropped = true;
    t_staged->by_key.clear();
}

Keeping::Keeping(std::string file) : file_(std::move(file)), id_(kept_store().announce(file_)) {}

Keeping::Keeping(Keeping&& other) noexcept : file_(std::move(other.file_)), id_(std::exchange(other.id_, 0)) {}

Keeping& Keeping::operator=(Keeping&& other) noexcept {
    if (this != &other) {
        end();
        file_ = std::move(other.file_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Keeping::end() const {
    if (id_ != 0) kept_store().withdraw(std::exchange(id_, 0));
}

std::pair<std::size_t, std::size_t> kept_size() { return kept_store().size(); }

std::size_t read_cache_share() {
    const double mib = getcfg_number("general", "read_cache_mb", kDefaultKeptMiB, 0, kMaxKeptMiB);
    return static_cast<std::size_t>(mib * 1024 * 1024) / 2;
}

// ---- workers --------------------------------------------------------------------------

namespace {

// Queues `job` on the worker of `key`, starting the worker when none runs.
void enqueue(const std::string& key, QueueWorker::Job job, bool bounded) {
    const auto slot = registry().get(key);
    if (slot->worker.post(std::move(job), bounded ? kMaxQueued : QueueWorker::kUnbounded)) return;
    if (bounded && slot->worker.waiting() >= kMaxQueued) throw busy(key, "trop de demandes en attente");
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no worker thread for " + key);
}

}  // namespace

void post(const std::string& key, std::function<void()> job, std::function<void()> not_run, bool bounded) {
    // A job delivers its own outcome.
    enqueue(key,
            {[job = std::move(job)] {
                 try {
                     job();
                 } catch (...) {
                 }
             },
             std::move(not_run)},
            bounded);
}

std::size_t waiting(const std::string& key) {
    return registry().get(key)->worker.waiting();
}

void post_write(const std::string& file, Write write) {
    auto not_run = write.not_run;
    const auto slot = registry().get(file);
    enqueue(file, {WriteJob{slot.get(), file, std::make_shared<Write>(std::move(write))}, std::move(not_run)}, true);
}

// ---- building a pairing file ----------------------------------------------------------

namespace {

std::string quote_ident(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string markers(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

}  // namespace

void copy(const std::string& file, const std::filesystem::path& target, Wait wait, bool keep_times) {
    const std::string local = local_path(file);
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw FileError(Trouble::missing, file, "fichier introuvable: " + local);
    const auto deadline = Clock::now() + wait;
    const auto slot = registry().get(file);
    for (;;) {
        // The file's writes wait for the copy (the others go on); between tries they go on.
        FileLockHold writing(slot->glock, slot->glock.lock_until(deadline));
        if (!writing) throw busy(file, "écriture en cours");
        try {
            // Written by its owner until the copy is whole; the file's own bits after.
            ReplacingFile copied(target.string(), S_IRUSR | S_IWUSR);
            lite_copy(local, copied.path(), {"info", TABLE});
            copied.set_mode(st.st_mode & 07777);
            if (keep_times) copied.set_times(st.st_atim, st.st_mtim);
            copied.commit();
            return;
        } catch (const db_busy& e) {
            if (Clock::now() + kRetryPause >= deadline) throw busy(file, e.what());
        } catch (const db_error& e) {
            throw FileError(Trouble::unopenable, file, "copie impossible: " + file + " (" + e.what() + ")");
        } catch (const std::system_error& e) {
            throw FileError(Trouble::failed, file, e.what());
        }
        writing.release();
        std::this_thread::sleep_for(kRetryPause);
    }
}

Glock::Glock(const std::string& file, Wait wait) : slot_(registry().get(file)) {
    if (!slot_->glock.lock_until(Clock::now() + wait)) throw busy(file, "écriture en cours");
}

Glock::~Glock() { slot_->glock.unlock(); }

void create(const std::filesystem::path& file, const Layout& layout) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove(file, ec);
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    {
        // An empty file is an empty database: SQLite is never asked to create one.
        std::ofstream made(file, std::ios::binary | std::ios::trunc);
        if (!made) throw std::runtime_error("pairing file: cannot create " + file.string());
    }
    auto con = dbo_create("sqlite3", file.string());
    con->connect();
    try {
        auto cursor = con->get_cursor();
        cursor->execute("CREATE TABLE info (Variable VARCHAR(50), Valeur VARCHAR(255))");
        for (const auto& [name, value] : layout.info)
            cursor->execute("INSERT INTO info (Variable, Valeur) VALUES (?, ?)", {Value(name), value});

        std::string create = "CREATE TABLE " + TABLE + " (";
        std::string insert = "INSERT INTO " + TABLE + " (";
        for (std::size_t i = 0; i < layout.columns.size(); ++i) {
            if (i) {
                create += ", ";
                insert += ", ";
            }
            create += quote_ident(layout.columns[i].name) + " " + layout.columns[i].type;
            insert += quote_ident(layout.columns[i].name);
        }
        cursor->execute(create + ")");
        insert += ") VALUES (" + markers(layout.columns.size()) + ")";
        for (const auto& row : layout.players) {
            if (row.size() != layout.columns.size())
                throw std::runtime_error("pairing file: a row of " + std::to_string(row.size()) + " values for " +
                                         std::to_string(layout.columns.size()) + " columns");
            cursor->execute(insert, row);
        }
        cursor->commit();
    } catch (const std::exception& e) {
        con->close();
        throw std::runtime_error("pairing file " + file.string() + ": " + e.what());
    }
    con->close();
}

}  // namespace mv::pairingfile
