#pragma once
// The one owner of the pairing files: every statement the system runs on a pairing file
// (the model's reads, result entry and correction, check-in, the builder of test files),
// the file's connection, its locks and its identity. Callers name a file by its path and
// never see SQL; the round columns "Rd%02d..." are named here only.
//
// One slot per file name (the text as given, like the connection cache "db" it fills):
//   - the file's lock serialises every use of its connection in this process: a statement
//     and the fetch of its rows, a check and the updates that follow it, the commit;
//   - the file's glock is taken (before the file's lock) by every write of the file and
//     every copy of it (a backup, an upload's copy), so that a write never overlaps a copy
//     of its file; each file has its own, so writes and copies of other files go on;
//   - identity: before each use the file is looked up (device, inode, size, modification
//     and change times, and which write-ahead log it has); a file that changed since it was
//     opened (replaced by rename, restored from a backup, overwritten in place) or whose log
//     vanished or was replaced is reopened; after a write of its own the slot records the
//     new identity;
//   - any failure of a statement, a commit or a rollback closes the connection and drops
//     it from the cache: the next use opens the file afresh.
//
// Waiting: the driver never waits for a lock held by another program; the owner does, for
// a bounded time. A read does not wait for another program (Trouble::busy at once when the
// file is locked); a write retries until its wait is over, holding no lock between tries,
// then answers busy and changes nothing. The wait of the portal's writes is the setting
// general/busy_wait. Within the process, both locks are waited for in arrival order (first
// come, first served) on a wait that wakes when the lock is free: a write or a copy at most
// its wait, a read at most a quarter of a second for the file's lock.
//
// Workers: post() runs a job on the worker thread of a key (a file's name), in submission
// order, so that a caller that must not block (the web loop) hands the waiting over and
// gets the answer back. The writes waiting on a file's worker are committed together
// (post_write). A worker stays while work comes and ends after an idle while; the queue has
// a bound. close_all() stops and joins the workers first: a job it takes off a queue is
// answered through its `not_run`.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "eventdb/sqlgate.h"
#include "foundation/value.h"

namespace mv {
// Section of the process cache that holds the open pairing-file connections.
inline constexpr std::string_view DB_CACHE_SECTION = "db";
}  // namespace mv

namespace mv::pairingfile {

using Wait = std::chrono::milliseconds;
inline constexpr Wait NO_WAIT{0};

// Whether a write is still wanted (its requester has not gone), asked before each try: once
// it answers false, the write answers busy and changes nothing. Empty: always wanted.
using Wanted = std::function<bool()>;

// Why an operation on a pairing file did not happen.
enum class Trouble {
    busy,        // locked by another program, a backup copy or other writers past the wait
    missing,     // no such file here (a Windows drive path never is)
    no_driver,   // the configured ODBC driver is not installed
    unopenable,  // the driver could not open it (not a database, a path it cannot take...)
    failed,      // a statement or the commit failed: nothing of the operation was kept
    unlogged,    // a write's audit line could not be written to the run log: not committed
};

class FileError : public db_error {
public:
    FileError(Trouble trouble, std::string file, const std::string& what)
        : db_error(what), trouble_(trouble), file_(std::move(file)) {}
    Trouble trouble() const { return trouble_; }
    const std::string& file() const { return file_; }
    // The connection (or its cursor) could not be had: the file was not touched.
    bool at_open() const {
        return trouble_ == Trouble::missing || trouble_ == Trouble::no_driver || trouble_ == Trouble::unopenable;
    }

private:
    Trouble trouble_;
    std::string file_;
};

// How long a use of a pairing file (or of the check-in database) may wait for what keeps it
// busy (another program's lock, a backup copy, the writes before it, a slow database):
// general/busy_wait in seconds (default 5, at most 60). Writes, copies and the reads that
// wait take it.
Wait busy_wait();

// "Rd%02d" + suffix ("Adv", "Cl", "Res"): Rd03Res, Rd12Adv, Rd100Res.
std::string round_column(int rnd, std::string_view suffix);

// ---- versions of a file ---------------------------------------------------------------

// What a file is at one moment: its identity, size and times, and those of its write-ahead
// log (a SQLite file in that mode changes only the log). Read with stat alone: opening a
// SQLite file that a connection of this process uses would drop that connection's locks.
// A file with a log is written before its commit is visible, so stat cannot tell a read
// from before a commit: its version also holds the connection's data version (read on the
// connection, before the read it stands for); one with stat alone never matches it.
struct Version {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::int64_t wal_size = -1;  // -1: no log
    std::int64_t wal_mtime_ns = 0;
    std::uint64_t connection = 0;    // which connection read data_version (0: none)
    std::int64_t data_version = -1;  // SQLite's "PRAGMA data_version" there; -1: not read
    bool operator==(const Version&) const = default;
    // The time of the last change of the file or its log (ns since the epoch).
    std::int64_t changed_ns() const;
};

// The version of `file` now, by stat; nullopt when no regular file is there.
std::optional<Version> version_of(const std::string& file);
// The same, and for a file with a write-ahead log its data version, read on the file's
// connection (a statement: not for the web loop). Throws FileError (busy while locked).
std::optional<Version> version_read(const std::string& file);

// ---- the model's reads ----------------------------------------------------------------

// Every row of `info` ("select * from info") as its column values by position. A file that
// another program locks is tried again until `wait` is over, then Trouble::busy.
std::vector<std::vector<Value>> read_info(const std::string& file, Wait wait = NO_WAIT);
// Every row of `joueur` ("select * from joueur order by Ref") as row_dict; `wait` as above.
Value read_players(const std::string& file, Wait wait = NO_WAIT);

// ---- result entry ---------------------------------------------------------------------

// The versions of the file on either side of the commit of one write, nothing else between.
// What tells later whether another program has committed to a file since a moment: the data
// version then of this process's connection to it, which another connection's commit changes
// and its own do not. connection 0: not known.
struct CommitMark {
    std::uint64_t connection = 0;
    std::int64_t data_version = -1;
    bool operator==(const CommitMark&) const = default;
    bool known() const { return connection != 0; }
};

struct WriteSpan {
    Version before;
    Version after;
    CommitMark mark;  // the connection's, on either side of the commit (the same)
};

// One board of one round: the players as the round feed gives them (first White).
struct Board {
    int rnd = 0;
    int ref1 = 0;
    int ref2 = 0;
};

enum class Entry {
    first,       // only when both players meet in that round and neither has a result
    correction,  // whenever both players meet in that round
};

struct EntryOutcome {
    bool written = false;
    long long count = 0;  // rows changed (2 for a whole board)
    // The players' rows (Nom, Prenom, result) as checked: those of the written board, or,
    // for a refused first entry, the rows as they stand whatever their result.
    Value rows1 = Value::array();
    Value rows2 = Value::array();
    // When a check statement failed (a round without columns...): its error. The entry is
    // then refused, the rows are empty maps and the console has its "erreur sur" line.
    std::string check_error;
    // For a written entry, the file's version as a reader records it just before the commit
    // (no other program can commit then) and just after it, when no other program committed
    // between the two; otherwise none.
    std::optional<WriteSpan> span;
};

// Checks the board and writes both codes with one commit, all while holding the file's
// lock and its glock, so that of two entries of one board the first wins. A first entry with
// code1 0 is refused. Throws FileError when the file cannot be used (busy after `wait`,
// missing, driver...); a refusal is an answer, not an error.
EntryOutcome enter_result(const std::string& file, Entry kind, const Board& board, int code1, int code2, Wait wait,
                          const Wanted& wanted = {});

class Session;

// A check statement of an entry failed (a round without columns...): the entry is refused,
// the console has its "erreur sur" line, and nothing of it was written.
struct CheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The same within a use of the file that the caller commits (a batch of writes, see
// post_write): checks the board and runs both updates; no commit, no span. Throws
// CheckFailed when a check statement fails.
EntryOutcome enter_result(Session& session, Entry kind, const Board& board, int code1, int code2);

// ---- check-in -------------------------------------------------------------------------

// "update joueur set Pointe = ? where Ref = ? and Nom = ?" (also the check-in database's).
std::string checkin_update_statement();
// "select count(*) as nbr from joueur where Ref = ? and Nom = ?": the players that update
// would change (the check-in database answers no count of its own).
std::string checkin_count_statement();
// The check-in database's lists by key: "joueurs0", "joueurs_t", "joueurs".
Value checkin_queries();
// The list statement of one tournament, its rows carrying `trn_id` as TrnID.
std::string checkin_list_statement(std::string_view trn_id);

// Sets or clears the flag of the player `ref`/`nom`; answers the rows changed. With `span`,
// sets it as EntryOutcome::span is set for a result.
long long set_checkin(const std::string& file, const Value& ref, bool pointe, const Value& nom, Wait wait,
                      const Wanted& wanted = {}, std::optional<WriteSpan>* span = nullptr);
// The same within a use of the file that the caller commits: the rows the update changed.
long long set_checkin(Session& session, const Value& ref, bool pointe, const Value& nom);
// The players (bye excluded) sorted by Nom, Prenom, with TrnID.
Value checkin_list(const std::string& file, std::string_view trn_id);

// ---- any statement (dbtools' query functions, the check-in database of kind "mdb") ----

enum class Use { read, write };

struct Slot;

// One use of a file: its default cursor, and the commit.
class Session {
public:
    Session(top_curs& cursor, Slot& slot, const std::string& file) : cursor_(cursor), slot_(slot), file_(file) {}
    top_curs& cursor() { return cursor_; }
    // Which connection of the file this is (a number never given to another).
    std::uint64_t connection() const;
    // Commits, unless the path names another file than the one written (replaced by
    // rename meanwhile): then nothing is kept and the use is tried again on the new file.
    void commit();
    // Ends a transaction that changed nothing (statements that matched no row): the values
    // kept of the file stay current.
    void end_unchanged();

private:
    top_curs& cursor_;
    Slot& slot_;
    const std::string& file_;
};

// Runs `work` under the file's lock (and its glock for a write), after the identity check.
// A use kept out by a lock held elsewhere is tried again until `wait` is over, so `work`
// must be safe to run again (it is, when it holds all its statements and its commit).
// Failures of `work` close the connection and reach the caller unchanged; failures to
// have the connection throw FileError (at_open) after the console line
// "erreur sur <file> <error>".
void run(const std::string& file, Use use, Wait wait, const std::function<void(Session&)>& work);

// The open connection of the file, opened when needed (the cache entry of `file`). Using it
// directly bypasses the file's lock: for diagnostics and measurements only.
std::shared_ptr<dbodbc> connection(const std::string& file);

// Stops and joins the file workers (a job still queued gets its `not_run`, the job
// running ends first), then closes every connection, each under its file's lock (waiting
// at most the busy wait), and removes its cache entry. A connection that stays in use past
// that throws FileError. Safe at any moment from any thread: afterwards the next use opens
// the file again and starts its worker again.
void close_all();

// One console line per open connection: ": <key> <connection>".
void dump();

// ---- workers --------------------------------------------------------------------------

// Runs `job` on the worker of `key` (a pairing file's name), after the jobs posted before
// it. When close_all() takes the job off the queue before its turn, `not_run` is called
// instead (on the thread of close_all). Throws FileError(busy) when that worker already has
// too many jobs waiting, unless `bounded` is false: a caller whose jobs are bounded by other
// means (one per waiting connection and key) is never refused for the queue's length.
void post(const std::string& key, std::function<void()> job, std::function<void()> not_run = {}, bool bounded = true);

// The jobs waiting on the worker of `key`, the one running not counted (diagnostics).
std::size_t waiting(const std::string& key);

// How long a worker with nothing to do waits for work before it ends.
inline constexpr std::chrono::seconds kWorkerIdle{30};

// ---- writes committed together --------------------------------------------------------
//
// The writes waiting on a file's worker when it comes to them are run as one batch: one
// use of the file, each write's statements in one transaction, the audit lines of their
// changes appended to the run log in one write and synced, then one commit. Each write is
// answered (`done`) once that commit and its line are on the disk. A write whose
// statements fail is refused alone: the transaction is undone and the others run again
// without it. When the lines cannot be written nothing is committed
// (Trouble::unlogged); when the commit fails after them, a synced line follows each one
// saying that its change is not written.

using Deadline = std::chrono::steady_clock::time_point;

// How a write ended, told once its batch is over.
struct WriteEnd {
    // Null: its change and its audit line are on the disk, or it changed nothing (or its
    // check failed). Else why nothing of it is written: FileError (busy once its wait was
    // over, its requester gone or the file locked; unlogged; failed...).
    std::exception_ptr error;
    // For a change committed: the versions of the file either side of the commit (no other
    // program committed between them), as a reader records them. A batch's first change
    // has the versions before and after its commit; the later ones the version after it
    // on both sides (`after_others`), each made on top of those before it in that commit.
    std::optional<WriteSpan> span;
    bool after_others = false;
};

struct Write {
    // Its wait's end (counted from the request's arrival): a write not through by then is
    // answered busy and nothing of it is written.
    Deadline deadline;
    // Asked before each try, like a write's `wanted`: false answers busy at once.
    Wanted wanted;
    // Asked on the worker as the batch takes the write: false drops it (it was given up and
    // has answered for itself); `done` is then never called. Empty: always taken.
    std::function<bool()> start;
    // Its statements, within the batch's transaction (again at each try, from the start).
    // Answers the audit line of the change it made; none when it changed nothing. When it
    // throws, the try is undone and the write refused alone; a CheckFailed refuses it as an
    // answer (`done` tells no error: its outcome is what `apply` left, and the writer tells
    // the console), anything else as an error.
    std::function<std::optional<std::string>(Session&)> apply;
    // On the worker, once its change and its line are on the disk, in commit order, before
    // any write of that commit is told (`done`): what the write builds on the file as the
    // commit left it. What it keeps (keep_written) is seen by that worker alone until every
    // write of the commit has been through here, then kept, unless one of them dropped it
    // (drop_staged_keeps) or a change of the commit has no `committed`: a value kept for the
    // first writes of a commit never serves for the file as the whole commit left it.
    std::function<void(const WriteEnd&)> committed;
    // On the worker, once: how it ended. The writes of a commit are told in its order.
    std::function<void(const WriteEnd&)> done;
    // When close_all() takes it off the queue before its turn (on that thread).
    std::function<void()> not_run;
};

// Called from a write's `committed`: nothing of what the writes of this commit keep for
// `file` is kept, those told before this one included.
void drop_staged_keeps(const std::string& file);

// Hands `write` to the worker of `file`, after the jobs posted before it; writes posted one
// after another there are committed together. Throws FileError(busy) when that worker
// already has too many jobs waiting.
void post_write(const std::string& file, Write write);

// ---- reads kept until the file changes -----------------------------------------------
//
// What the system makes of a file (the loaded tournament, a round feed) is kept in one
// store for the process, per file and key, each value with the version of the file it was
// read from. A value serves while the file keeps that version; a commit of the server's own
// on the file ends that at once. A value read less than racy_margin after the file's last
// change serves until that margin is over and is then read again: a change within the time
// granularity of the file system could leave the version as it was. Read again on a worker,
// it is not: it serves on when the file's connection shows no other program's commit since
// it was read (its commit mark), or when its version carries the connection's data version. While the file cannot
// be read (another program locks it), the last value read for the key serves, whatever its
// version, but only when it was read after the last commit of ours on the file: an answer
// acknowledged as written is never hidden behind an older value. Bound: kKeptEntries entries
// and read_cache_share() bytes, the least recently used going first. Every function here is
// thread-safe.

inline constexpr std::size_t kKeptEntries = 512;

// What a read made of a file.
template <class T>
struct Reading {
    std::shared_ptr<const T> value;
    std::size_t bytes = 0;  // its memory, roughly
    bool keep = true;       // false: made from values that were not current; not kept
};

template <class T>
struct Kept {
    std::shared_ptr<const T> value;
    bool current = false;  // false: the last value read, served while the file is busy
};

namespace detail {
struct AnyReading {
    std::shared_ptr<const void> value;
    std::size_t bytes = 0;
    bool keep = true;
};
std::shared_ptr<const void> kept_any(const std::string& file, const std::string& key, std::type_index type,
                                     const Version& seen);
std::shared_ptr<const void> kept_or_due_any(const std::string& file, const std::string& key, std::type_index type,
                                            const Version& seen, bool& due);
std::shared_ptr<const void> last_any(const std::string& file, const std::string& key, std::type_index type);
std::shared_ptr<const void> earlier_any(const std::string& file, const std::string& key, std::type_index type);
std::vector<std::pair<std::string, std::shared_ptr<const void>>> at_version_any(const std::string& file,
                                                                                std::type_index type,
                                                                                const Version& seen);
void keep_written_any(const std::string& file, const std::string& key, std::type_index type, const Version& seen,
                      const CommitMark& mark, const AnyReading& r);
std::shared_ptr<const void> kept_sure_any(const std::string& file, const std::string& key, std::type_index type,
                                          const Version& seen);
std::pair<std::shared_ptr<const void>, bool> kept_read_any(const std::string& file, const std::string& key,
                                                           std::type_index type,
                                                           const std::function<AnyReading()>& read);
}  // namespace detail

// The value of `key` read from `file` at the version `seen`, while it still serves; null
// otherwise. For a caller that has read the version once for its request.
template <class T>
std::shared_ptr<const T> kept(const std::string& file, const std::string& key, const Version& seen) {
    return std::static_pointer_cast<const T>(detail::kept_any(file, key, typeid(T), seen));
}

// The same, and also when only the margin after the file's last change is over (the file
// still shows that version): then `due` is set, at most once a second for the value, and the
// caller has the value read again while this one serves. For a caller that cannot make every
// request wait for that read. While a write of ours announced (Keeping) has begun its commit
// and not kept what it makes, the value kept for the file as it was just before that commit.
template <class T>
std::shared_ptr<const T> kept_or_due(const std::string& file, const std::string& key, const Version& seen, bool& due) {
    return std::static_pointer_cast<const T>(detail::kept_or_due_any(file, key, typeid(T), seen, due));
}

// The last value read for `key` of `file`, whatever its version, when it was read after our
// last commit on the file; null otherwise. For a caller that could not have the file read
// (busy).
template <class T>
std::shared_ptr<const T> last_read(const std::string& file, const std::string& key) {
    return std::static_pointer_cast<const T>(detail::last_any(file, key, typeid(T)));
}

// The value of `key` of `file`: the kept one while it serves, else the one `read` makes
// (kept with the version read just before). When `read` finds the file busy, the last value
// read for `key` (current false) if there is one read after our last commit, else that
// error. Other errors of `read`
// reach the caller, and nothing is kept.
template <class T>
Kept<T> kept_read(const std::string& file, const std::string& key, const std::function<Reading<T>()>& read) {
    auto [value, current] = detail::kept_read_any(file, key, typeid(T), [&] {
        Reading<T> r = read();
        return detail::AnyReading{std::move(r.value), r.bytes, r.keep};
    });
    return Kept<T>{std::static_pointer_cast<const T>(std::move(value)), current};
}

// Keeps `value` for `key` of `file` as if read at `seen`: what a write of ours made of a
// value read at the version its span has before the commit, `seen` the one after it (a
// value read at another version may miss another program's commit: it is not to be kept).
// Kept under the same rules as a read (the margin after the file's change included).
template <class T>
void keep_written(const std::string& file, const std::string& key, Reading<T> value, const Version& seen) {
    detail::keep_written_any(file, key, typeid(T), seen, {},
                             detail::AnyReading{std::move(value.value), value.bytes, true});
}
// The same for the version a write of ours left: `span.after`, with its commit mark, which
// lets the value serve on past the margin once the connection shows no other commit since.
template <class T>
void keep_written(const std::string& file, const std::string& key, Reading<T> value, const WriteSpan& span) {
    detail::keep_written_any(file, key, typeid(T), span.after, span.mark,
                             detail::AnyReading{std::move(value.value), value.bytes, true});
}

// The same as kept, and also past the margin after the file's last change when the file's
// connection shows that no other program has committed since the value was read: a
// statement, never for the web loop. Null when busy.
template <class T>
std::shared_ptr<const T> kept_sure(const std::string& file, const std::string& key, const Version& seen) {
    return std::static_pointer_cast<const T>(detail::kept_sure_any(file, key, typeid(T), seen));
}

// The value of `key` of `file` kept last, whatever its version, even from before our last
// commit: for a caller that makes the new value with pieces of it it has checked, never to
// be served as it is; null when there is none.
template <class T>
std::shared_ptr<const T> kept_earlier(const std::string& file, const std::string& key) {
    return std::static_pointer_cast<const T>(detail::earlier_any(file, key, typeid(T)));
}

// The values of `type` kept for `file` read at the version `seen` (whether they serve still
// or not), with their keys: for a write of ours that keeps them made again for the version it
// leaves.
template <class T>
std::vector<std::pair<std::string, std::shared_ptr<const T>>> kept_at(const std::string& file, const Version& seen) {
    std::vector<std::pair<std::string, std::shared_ptr<const T>>> out;
    for (auto& [key, value] : detail::at_version_any(file, typeid(T), seen))
        out.emplace_back(key, std::static_pointer_cast<const T>(std::move(value)));
    return out;
}

// Ends the values kept of `file` (they stay only as the last read while it is busy). The
// owner calls it after each commit of its own.
void forget(const std::string& file);

// A write of ours after which its maker keeps what the change makes of the values kept for
// the file (keep_written), made before the write in the thread that commits it. From that
// thread's next commit on the file until it ends (end(), or when it goes), a reader of
// kept_read that finds nothing kept for the file as it is gets the value kept for the file as
// it was just before that commit (the write is not answered yet), or else waits, at most
// kKeepingWait, for what the write keeps instead of reading the file. Once another commit of
// ours (another thread's, which may be answered first) comes after it, only the wait is left.
// The writer itself does not read through kept_read meanwhile. Empty: nothing announced.
class Keeping {
public:
    Keeping() = default;
    explicit Keeping(std::string file);
    Keeping(Keeping&& other) noexcept;
    Keeping& operator=(Keeping&& other) noexcept;
    Keeping(const Keeping&) = delete;
    Keeping& operator=(const Keeping&) = delete;
    ~Keeping() { end(); }
    void end() const;

private:
    std::string file_;
    mutable std::uint64_t id_ = 0;
};

// The longest a reader waits for what a write of ours keeps: far more than it takes.
inline constexpr std::chrono::milliseconds kKeepingWait{1000};

// Entries and bytes held now.
std::pair<std::size_t, std::size_t> kept_size();

// The bytes each of the process's two stores of kept reads may hold: this one and the web
// server's compressed static files share general/read_cache_mb (MiB, default 64, 0 keeps
// nothing), half each, so that together they never hold more.
std::size_t read_cache_share();

// ---- copies (backups, uploads) -----------------------------------------------------------
//
// Nothing but SQLite opens a pairing file: a copy read with a descriptor of its own would
// miss what the write-ahead log holds and, when that descriptor closes, drop every lock this
// process's connections hold on the file.

// Writes into `target` a copy of `file` made through SQLite (every committed change, in
// either journal mode), as a temporary file of the target's folder put on disk and renamed
// over the target: the target is then a whole copy that SQLite read whole, with the tables of
// a pairing file, or stays as it was. The copy has the file's permission bits and, with
// `keep_times`, its access and modification times. Each try holds the file's glock (the
// caller must not). A file locked by another program is tried again until `wait` is over
// (Trouble::busy); a file that is not there is Trouble::missing; one that SQLite cannot read
// whole or copy is Trouble::unopenable ("copie impossible: <file> (<why>)"); a copy that cannot be put
// in its place is Trouble::failed. Each FileError says why.
void copy(const std::string& file, const std::filesystem::path& target, Wait wait, bool keep_times = true);

// Holds the glock of `file` while it lives, as a copy of the file holds it: that file's
// writes wait, the other files' go on. Waits for it at most `wait`, in arrival order, then
// throws FileError(busy).
class Glock {
public:
    Glock(const std::string& file, Wait wait);
    ~Glock();
    Glock(const Glock&) = delete;
    Glock& operator=(const Glock&) = delete;

private:
    std::shared_ptr<Slot> slot_;
};

// ---- building a pairing file (tests, demo events) -------------------------------------

struct Column {
    std::string name;
    std::string type;  // SQL type as the file stores it: INTEGER, VARCHAR(60), BIT, DATETIME...
};

struct Layout {
    std::vector<std::pair<std::string, Value>> info;  // rows of `info`, in order
    std::vector<Column> columns;                      // columns of `joueur`, in order
    std::vector<std::vector<Value>> players;          // rows of `joueur`, values in column order
};

// Writes a new SQLite pairing file with these tables, replacing any file at that path.
// Throws std::runtime_error.
void create(const std::filesystem::path& file, const Layout& layout);

}  // namespace mv::pairingfile
