// The table of the day: each kind of request with its errors and what explains them, what
// was kept, the faults' outcomes, and the server's resources.
#include <algorithm>

#include "bench/eventday/day.h"

namespace eventday {

// Windows are tried in the order they were recorded, and the first that fits wins, so of two
// overlapping faults causing the same kind of error the earlier entry gets it. A window reaches
// past its end by its after: one from 100 to 120 with an after of 25 still explains a failure at
// 145, not one at 146. Time alone is not enough: the reason must equal one of the causes exactly,
// so a window with no causes, as fault_sites records, explains nothing. An empty string means
// unexplained, and report relies on that.
std::string Day::explained_by(const Failure& f) const {
    for (const auto& w : windows_)
        if (f.at >= w.from && f.at <= w.to + w.after &&
            std::find(w.causes.begin(), w.causes.end(), f.why) != w.causes.end())
            return w.name;
    return "";
}

namespace {

// One decimal, as text, so that report can pad it in a %9s column under its headings. A p of 100
// gives the "max ms" column.
std::string pct(Tally& t, double p) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", t.percentile(p));
    return b;
}

}  // namespace

// Prints the whole table and returns 1 when a check failed, else 0. A failed check only sets the
// flag and the report goes on, so one run shows all its troubles. It compares what the clients
// were told with what the files hold, so it has to run once the writes and uploads are over.
int Day::report() {
    bool failed = false;
    std::printf("\n== event day: %d minutes, %d phones, %d arbiters, %d check-in desks (%s)\n", o_.minutes,
                crowd_.phones, crowd_.arbiters, crowd_.desks, o_.small ? "small crowd" : "full crowd");
    // The WAL file stays so through the pairing program's saves (and the server's uses).
    for (const auto& t : s_.trns) {
        if (!t->wal) continue;
        std::string mode;
        try {
            mode = journal_mode(t->file);
        } catch (const std::exception& e) {
            // The error's text takes the place of the mode: it differs from "wal", so a file that
            // cannot be asked is printed after "NOT:" and fails the day.
            mode = e.what();
        }
        std::printf("pairing files: %s in WAL mode (%s at the end), the others with a rollback journal\n",
                    t->id.c_str(), mode == "wal" ? "still" : ("NOT: " + mode).c_str());
        if (mode != "wal") failed = true;
    }

    // Each error with what explains it: the fault during which it came, when that fault causes
    // errors of its kind; else none, and it is a fault of the server (or of the machine).
    std::printf("\n%-24s %9s %7s %8s %9s %9s %9s  %s\n", "requests", "sent", "resent", "errors", "p50 ms", "p99 ms",
                "max ms", "errors by kind [explained by]");
    // Printed for the reader only: unexplained errors do not change the result of the day.
    long unexplained = 0;
    for (auto& [name, k] : s_.kinds) {
        std::map<std::pair<std::string, std::string>, long> by_kind;
        // Grouped by reason and by explanation together, so one kind of error can show twice. With
        // three "busy (file locked)" during a lock and one outside, the line reads "busy (file
        // locked) 1 [NO FAULT], busy (file locked) 3 [outside lock on ...]": the empty explanation
        // sorts first.
        for (const auto& f : k.failures) ++by_kind[{f.why, explained_by(f)}];
        std::string kinds;
        for (const auto& [key, n] : by_kind) {
            const auto& [why, by] = key;
            kinds += (kinds.empty() ? "" : ", ") + why + " " + std::to_string(n) + " [" +
                     (by.empty() ? "NO FAULT" : by) + "]";
            if (by.empty()) unexplained += n;
        }
        std::printf("%-24s %9ld %7ld %8zu %9s %9s %9s  %s\n", name.c_str(), k.requests, k.resent, k.failures.size(),
                    pct(k.times, 50).c_str(), pct(k.times, 99).c_str(), pct(k.times, 100).c_str(), kinds.c_str());
    }
    std::printf(
        "resent: sent again on a new connection, once, as a browser does when the server had closed the\n"
        "kept-alive connection (idle for 30 s, or stopping); an error only when it fails again.\n");
    std::printf(
        "what explains an error: a fault (or the day's start) that causes errors of its kind, when it came\n"
        "during the fault or within 25 s of its end:\n");
    for (const auto& w : windows_) {
        std::string causes;
        for (const auto& c : w.causes) causes += (causes.empty() ? "" : ", ") + c;
        std::printf("  %-32s %s%s%s\n", w.name.c_str(), causes.c_str(), causes.empty() ? "" : ": ", w.how.c_str());
    }
    std::printf("%-44s %ld%s\n", "errors that no fault explains", unexplained,
                unexplained ? " (the server's, or a machine too busy for the clients' time-outs)" : "");

    // Results: the last value answered as written for each board, against the files.
    std::map<std::tuple<std::string, int, BoardRef>, std::string> last;
    // Time of the answer kept in last, under the same key; the two maps must be updated together.
    std::map<std::tuple<std::string, int, BoardRef>, Clock::time_point> last_at;
    long answered = 0, corrections = 0;
    for (const auto& w : s_.writes) {
        // A write without an answer promises nothing, so it is neither counted nor expected in the
        // files.
        if (!w.answered) continue;
        ++answered;
        corrections += w.correction;
        const auto key = std::make_tuple(w.trn, w.rnd, w.board);
        // The time of the answer decides, not the place in the list: a result answered at 5 s and
        // its correction at 9 s leave the correction, whichever comes first in writes. On equal
        // times the one met first stays.
        if (!last_at.count(key) || *w.answered > last_at[key]) {
            last[key] = w.result;
            last_at[key] = *w.answered;
        }
    }
    std::map<std::string, FileView> views;
    // Each file is read once here, and the results, the check-ins and the federation's copies
    // below are all compared with this same reading.
    for (const auto& t : s_.trns) views[t->id] = read_pairing_file(t->file);
    long found = 0;
    // Examples for the reader, at most ten, shared by results and check-ins. The missing counts
    // come from the totals instead, so they stay exact beyond ten.
    std::vector<std::string> lost;
    for (const auto& [key, result] : last) {
        const auto& [trn, rnd, board] = key;
        const FileView& v = views.at(trn);
        const auto [c1, c2] = codes_of(result);
        const Cell& w = v.cell(board.white, rnd);
        const Cell& b = v.cell(board.black, rnd);
        // Both players' cells must agree: each holds its own half of the result and names the
        // other as opponent. A right score against another opponent, or on one side only, counts
        // as missing.
        if (w.res == c1 && b.res == c2 && w.adv == board.black && b.adv == board.white)
            ++found;
        else if (lost.size() < 10)
            lost.push_back(trn + " round " + std::to_string(rnd) + " " + std::to_string(board.white) + "-" +
                           std::to_string(board.black) + ": answered " + result + ", file " + std::to_string(w.res) +
                           "/" + std::to_string(b.res));
    }
    // Counted by board, not by write: 40 answered writes on 38 boards with 37 found give 1
    // missing, since a corrected board is expected once, with its last value.
    const long missing = static_cast<long>(last.size()) - found;
    long checkins_found = 0;
    for (const auto& c : s_.checkins_done) {
        const Row& r = views.at(c.trn).players.at(c.ref);
        if (r.pointe == 1)
            ++checkins_found;
        else if (lost.size() < 10)
            lost.push_back("check-in " + c.trn + " " + std::to_string(c.ref) + " not in the file");
    }
    const long checkins_missing = static_cast<long>(s_.checkins_done.size()) - checkins_found;
    int new_rounds = 0;
    for (const auto& t : s_.trns) new_rounds += t->new_rounds;

    std::printf("\nwhat was kept\n");
    std::printf(
        "%-44s %ld answered as written (%ld corrections), %zu boards: %ld in the files with their value, %ld missing\n",
        "results", answered, corrections, last.size(), found, missing);
    std::printf("%-44s %zu answered as written: %ld in the files, %ld missing\n", "check-ins", s_.checkins_done.size(),
                checkins_found, checkins_missing);
    std::printf("%-44s %d\n", "rounds saved by the pairing program", new_rounds);
    std::printf("%-44s %ld\n", "feeds older than an acknowledged result", s_.stale_feeds);
    for (const auto& ex : s_.stale_examples) std::printf("    %s\n", ex.c_str());
    Documents& docs = s_.documents;
    // A stopping server cuts the answers it is sending: a cut during a stop is that fault's;
    // any other is a document that did not arrive whole.
    std::map<std::string, long> cut_by;
    // Done before not_whole is summed below, so that the cuts handed to docs.broken are recorded
    // by then. Cuts that a fault explains go to cut_by, which is printed but does not fail the
    // day.
    for (const auto& f : docs.cut) {
        const auto by = explained_by(f);
        if (by.empty())
            docs.broken("cut short", f.at);
        else
            ++cut_by[by];
    }
    std::string cuts;
    for (const auto& [by, n] : cut_by) cuts += ", " + std::to_string(n) + " cut short [" + by + "]";
    long not_whole = 0;
    std::string wrong;
    for (const auto& [why, n] : docs.not_whole) {
        not_whole += n;
        wrong += (wrong.empty() ? ": " : ", ") + why + " " + std::to_string(n);
    }
    std::printf("%-44s %ld whole, %ld 404 before the first publication%s, %ld not whole%s\n",
                "event documents read during publications", docs.whole, docs.before_first, cuts.c_str(), not_whole,
                wrong.c_str());
    for (const auto& ex : docs.examples) std::printf("    %s\n", ex.c_str());
    // Not one whole document read is a failure too: otherwise a day in which the documents were
    // never there would pass.
    if (not_whole || docs.whole == 0) failed = true;
    if (missing || checkins_missing) failed = true;
    if (s_.stale_feeds) failed = true;
    for (const auto& l : lost) std::printf("    lost: %s\n", l.c_str());

    // Backups.
    long backups = 0, backup_files = 0, backup_bad = 0;
    // With an error code, a folder that is missing or cannot be opened gives an empty loop instead
    // of an exception; backups then stays 0, which fails the day below.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(event_ / "auto_save", ec)) {
        if (!e.is_directory() || !e.path().filename().string().starts_with("bak-")) continue;
        ++backups;
        for (const auto& f : fs::directory_iterator(e.path())) {
            ++backup_files;
            const std::string check = integrity(f.path());
            if (check != "ok") {
                ++backup_bad;
                std::printf("    backup %s: %s\n", f.path().c_str(), check.c_str());
            }
        }
    }
    std::printf("%-44s %ld folders, %ld files, %ld failing PRAGMA integrity_check\n", "backups", backups, backup_files,
                backup_bad);
    if (backup_bad || backups == 0) failed = true;
    // Called whatever the result so far, so its part of the report is printed even when the day
    // has already failed.
    if (!report_backup_copies()) failed = true;

    std::printf("%-44s %ld sent, %ld accepted, %ld lacking a tournament (%ld while a file was locked)\n",
                "uploads to the maker", uploads_.maker_tried, uploads_.maker_made, uploads_.maker_lacking,
                uploads_.maker_lacking_in_lock);
    std::printf("%-44s %ld sent, %ld accepted, %ld passing PRAGMA integrity_check, %ld failing\n",
                "uploads to the federation", uploads_.fed_tried, uploads_.fed_made, uploads_.fed_checked_ok,
                uploads_.fed_bad);
    for (const auto& p : uploads_.problems) std::printf("    %s\n", p.c_str());
    // Nothing accepted by a site fails the day, as there would be nothing to judge. The uploads
    // lacking a tournament while a file was locked are printed apart but not subtracted here.
    if (uploads_.maker_lacking || uploads_.fed_bad || uploads_.maker_made == 0 || uploads_.fed_made == 0) failed = true;

    // The last accepted export against the files, and the sites' last copy of each file.
    const auto diffs = uploads_.last_export.empty() ? std::vector<std::string>{"no export accepted"}
                                                    : compare_export(uploads_.last_export, s_.trns);
    // Without an accepted export the list holds the single line "no export accepted", so it counts
    // as one difference and fails the day. The count is of the full list; only the first eight
    // lines are printed.
    std::printf("%-44s %zu differences\n", "last export against the files", diffs.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(diffs.size(), 8); ++i) std::printf("    %s\n", diffs[i].c_str());
    int sites_behind = 0;
    for (const auto& t : s_.trns) {
        // The uploads are kept by file name, not by tournament id. A file the federation never
        // received is not found here, so same stays false and the tournament counts as behind.
        const auto it = uploads_.last_file.find(t->file.filename().string());
        bool same = false;
        if (it != uploads_.last_file.end()) {
            const fs::path copy = scratch_ / ("last-" + t->file.filename().string());
            // The content received is written out as a file so that the same reader serves both
            // sides. The comparison is of what file_state draws from each, not of the raw bytes.
            write_text(copy, it->second);
            same = file_state(read_pairing_file(copy_uri(copy))) == file_state(views.at(t->id));
            fs::remove(copy);
        }
        if (!same) {
            ++sites_behind;
            std::printf("    the federation's last copy of %s is not the file at the end\n", t->id.c_str());
        }
    }
    std::printf("%-44s %d of %zu tournaments behind\n", "federation site against the files at the end", sites_behind,
                s_.trns.size());
    if (!diffs.empty() || sites_behind) failed = true;

    std::printf("\nfaults\n");
    for (const auto& f : faults_) std::printf("%-28s %s\n", f.name.c_str(), f.outcome.c_str());
    std::printf("%-28s %d start(s); %s\n", "server", server_->runs(),
                crashes_.empty() ? "no crash, every stop clean" : "CRASHED or unclean stop:");
    for (const auto& c : crashes_) std::printf("    %s\n", c.c_str());
    // Also set by a SIGTERM that did not end in an exit with status 0, or by a restart that
    // failed: fault_sigterm records both in crashes_.
    if (!crashes_.empty()) failed = true;

    std::printf("\n%-8s %10s %9s %13s %10s\n", "server", "RSS MB", "threads", "descriptors", "disk MB");
    for (const auto& r : resources_)
        std::printf("%-8s %10.1f %9d %13d %10.1f\n", r.when.c_str(), r.rss_mb, r.threads, r.fds, r.disk_mb);
    std::printf("console log: %s (kept per run in %s)\n", server_->console_log().c_str(), logs_.c_str());
    std::printf("\nevent day: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}

}  // namespace eventday
