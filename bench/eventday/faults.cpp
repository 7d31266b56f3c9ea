// The faults of the day, evenly from a tenth of it: another program's lock on a pairing
// file, the file replaced by its last backup, the two sites failing in three ways, and a
// SIGTERM with a restart. Each records when it lasted and which errors of the clients it
// explains.
#include <algorithm>

#include "bench/eventday/day.h"

#include "support/foreignlock.h"

namespace eventday {

// Another program holds the file locked until a publication has run while it held it.
void Day::fault_lock(Tournament& t, double until) {
    note("fault: %s locked by another program", t.id.c_str());
    const double from = since_start();
    // A publication ran during the lock when its export began after the lock was taken
    // (its console line) and its upload came before the lock ends.
    const std::size_t starts = console_count("start publish orvanta:");
    std::optional<long> uploads_at_start;
    bool published = false;
    uploads_.lock_windows.emplace_back(from, 1e18);
    windows_.push_back({"outside lock on " + t.id,
                        {"busy (file locked)", "backup copy absent"},
                        "a write the server cannot make within its wait is answered \"occupé\"; a backup's "
                        "copy waits as long, then fails",
                        from});
    {
        mvtest::ForeignLock lock(t.file);
        const auto min_end = Clock::now() + 10s;
        while (since_start() < until && (Clock::now() < min_end || !published)) {
            tick();
            if (!uploads_at_start && console_count("start publish orvanta:") > starts) {
                // The upload of the publication before has reached the fake site already.
                take_uploads(uploads_, *orv_, *fed_, s_.trns.size(), scratch_);
                uploads_at_start = uploads_.maker_tried;
            }
            if (uploads_at_start && uploads_.maker_tried > *uploads_at_start) published = true;
            std::this_thread::sleep_for(500ms);
        }
    }
    uploads_.lock_windows.back().second = since_start();
    windows_.back().to = since_start();
    faults_.push_back(
        {"outside lock on " + t.id, std::to_string(static_cast<int>(since_start() - from)) + " s" +
                                        (published ? ", a publication ran during it" : ", no publication during it")});
}

// The file replaced by its last backup for 10 s, then restored; its writers hold.
void Day::fault_swap(Tournament& t) {
    note("fault: %s replaced by its backup", t.id.c_str());
    std::optional<fs::path> backup;
    const fs::path auto_save = event_ / "auto_save";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(auto_save, ec)) {
        const fs::path copy = e.path() / t.file.filename();
        if (e.is_directory() && fs::exists(copy) &&
            (!backup || fs::last_write_time(copy) > fs::last_write_time(*backup)))
            backup = copy;
    }
    if (!backup) {
        faults_.push_back({"file replaced by its backup", "no backup yet: skipped"});
        return;
    }
    windows_.push_back({"file replaced by its backup",
                        {"not a feed", "status 404", "backup copy absent"},
                        "the backup may lack the round in progress, which phones ask for; between the "
                        "renames no file is there to copy",
                        since_start()});
    t.held = true;
    t.unsettled = true;
    const auto quiet_until = Clock::now() + 30s;
    while (t.in_flight.load() > 0 && Clock::now() < quiet_until) std::this_thread::sleep_for(50ms);
    const fs::path aside = t.file.string() + ".day-original";
    const fs::path incoming = t.file.string() + ".day-backup";
    fs::copy_file(*backup, incoming, fs::copy_options::overwrite_existing);
    const Wall::time_point swapped = Wall::now();
    fs::rename(t.file, aside);
    fs::rename(incoming, t.file);
    sleep_ticking(10s);
    fs::rename(aside, t.file);
    swaps_.push_back({t.id, *backup, swapped, Wall::now()});
    t.held = false;
    sleep_ticking(3s);
    t.unsettled = false;
    windows_.back().to = since_start();
    faults_.push_back(
        {"file replaced by its backup", t.id + " for 10 s, from " + backup->parent_path().filename().string()});
}

// Both sites in one outage until each has been tried during it.
void Day::fault_sites(mvtest::Outage outage, const std::string& name, double until) {
    note("fault: the sites %s", name.c_str());
    const double from = since_start();
    const std::size_t fed_before = console_count("erreur pendant ");
    const std::size_t maker_errors = console_count("erreur publish orvanta:");
    windows_.push_back({"sites " + name, {}, "none: only the publications meet the sites", from});
    orv_->set_outage(outage);
    fed_->set_outage(outage);
    // The maker's failure shows as its console line; the federation's as "erreur pendant".
    const auto min_end = Clock::now() + 10s;
    bool tried = false;
    while (since_start() < until && (Clock::now() < min_end || !tried)) {
        tick();
        tried =
            console_count("erreur publish orvanta:") > maker_errors && console_count("erreur pendant ") > fed_before;
        std::this_thread::sleep_for(500ms);
    }
    orv_->set_outage(mvtest::Outage::none);
    fed_->set_outage(mvtest::Outage::none);
    windows_.back().to = since_start();
    faults_.push_back({"sites " + name, std::to_string(static_cast<int>(since_start() - from)) + " s, " +
                                            (tried ? "both failures on the console" : "not both tried")});
}

void Day::fault_sigterm() {
    note("fault: SIGTERM and a restart");
    windows_.push_back({"SIGTERM and restart",
                        {"cut", "refused connection", "backup copy absent"},
                        "the stopping server closes its connections and ends the backup it is making, and "
                        "nothing listens until it serves again",
                        since_start()});
    const auto status = server_->terminate(120s);
    std::string outcome;
    if (!status) {
        outcome = "still running 120 s after SIGTERM (killed)";
        crashes_.push_back("SIGTERM during the day: " + outcome);
    } else {
        outcome = server_->describe(*status);
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) crashes_.push_back("SIGTERM during the day: " + outcome);
    }
    const auto t0 = Clock::now();
    const bool up = server_->start();
    windows_.back().to = since_start();
    if (!up) crashes_.push_back("the server did not start again after SIGTERM");
    faults_.push_back(
        {"SIGTERM and restart",
         outcome +
             (up ? ", serving again after " +
                       std::to_string(static_cast<int>(std::chrono::duration<double>(Clock::now() - t0).count())) + " s"
                 : ", no restart")});
}

void Day::director() {
    const double day = o_.minutes * 60.0;
    const double first = 0.10 * day;
    const double spacing = 0.75 * day / 6;
    const auto at = [&](double seconds) {
        return day_start_ + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    };
    const auto wait_until = [&](double seconds) {
        const auto t = at(seconds);
        if (t > Clock::now()) sleep_ticking(std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()));
    };
    const auto fault_end = [&](int k) {
        return std::chrono::duration<double>(at(first + spacing * (k + 1) - 3) - g_start).count();
    };

    wait_until(first);
    fault_lock(*s_.trns[0], fault_end(0));
    wait_until(first + spacing);
    fault_swap(*s_.trns[0]);
    wait_until(first + 2 * spacing);
    fault_sites(mvtest::Outage::error500, "answering 500", fault_end(2));
    wait_until(first + 3 * spacing);
    fault_sites(mvtest::Outage::hang, "hanging", fault_end(3));
    wait_until(first + 3.5 * spacing);
    if (resources_.size() == 1)
        resources_.push_back(resources_of(server_->pid(), "middle", {event_, data_, inst_ / "tmp"}));
    wait_until(first + 4 * spacing);
    fault_sites(mvtest::Outage::drop, "closing connections", fault_end(4));
    wait_until(first + 5 * spacing);
    fault_sigterm();
    wait_until(day);
}

}  // namespace eventday
