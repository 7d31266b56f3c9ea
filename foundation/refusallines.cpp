/*
 * Thins out the lines that repeated requests would write. Requests are grouped by address, kind
 * and sort: the first of a group gives its line, and repeats within the period are only counted,
 * to be told later in one count line. Each sort also has a quota of lines per period, and what
 * exceeds it is summed into one closing line. No timer runs here: owed counts come out with a
 * later call. Console and log keep separate states, each under its own mutex.
 */
#include "foundation/refusallines.h"

#include <mutex>

#include "foundation/console.h"

namespace mv {

namespace {

// "refus répétés : N de plus", or "lignes répétées : N de plus", as the count line begins.
std::string count_head(RequestLines::Sort sort, std::size_t n) {
    return (sort == RequestLines::Sort::refusal ? "refus répétés : " : "lignes répétées : ") + std::to_string(n) +
           " de plus";
}

std::string count_tail(RequestLines::Sort sort) {
    return sort == RequestLines::Sort::refusal ? ", non détaillés" : ", non détaillées";
}

}  // namespace

void RequestLines::tell(std::vector<std::string>& out, Sort sort, std::string line, std::size_t weight) {
    const auto s = static_cast<std::size_t>(sort);
    if (told_[s] < kMaxLinesPerPeriod) {
        ++told_[s];
        out.push_back(std::move(line));
    } else {
        untold_[s] += weight;
    }
}

void RequestLines::tell_count(std::vector<std::string>& out, const Pair& pair) {
    if (pair.more == 0) return;
    tell(out, pair.sort,
         count_head(pair.sort, pair.more) + " (" + pair.kind + ")" +
             (pair.address.empty() ? "" : " de " + pair.address) + count_tail(pair.sort),
         pair.more);
}

std::vector<std::string> RequestLines::lines_for(std::string_view address, std::string_view kind, std::string_view line,
                                               Clock::time_point now, Sort sort) {
    std::vector<std::string> out;
    if (now - period_start_ >= kPeriod) {
        // Settled before anything else is told, so the lines below draw on the new quota; the
        // summaries bypass tell and use up none of it.
        for (Sort each : {Sort::refusal, Sort::passage}) {
            const auto s = static_cast<std::size_t>(each);
            if (untold_[s] > 0)
                out.push_back(count_head(each, untold_[s]) + ", de diverses adresses" + count_tail(each));
            told_[s] = 0;
            untold_[s] = 0;
        }
        period_start_ = now;
    }
    // A pair whose minute is over tells its count, and its place is free.
    const auto over = [&](const Pair& pair) {
        // Telling is part of the test, so a pair found over must be dropped or overwritten at
        // once, or its count would be told twice.
        if (now - pair.since < kPeriod) return false;
        tell_count(out, pair);
        return true;
    };
    if (now - swept_ >= std::chrono::seconds(1)) {
        swept_ = now;
        pairs_.erase_if(over);
    }
    const std::string key = std::string(address) + '\n' + std::string(kind) + (sort == Sort::refusal ? "\n" : "\np");
    Pair* pair = pairs_.find(key);
    if (pair && now - pair->since < kPeriod) {
        // `since` stays as it was, so an address that never stops still starts afresh each period.
        // `out` may already hold summaries and other pairs' counts.
        ++pair->more;
        return out;
    }
    if (pair) {
        // Over, but not yet met by the once-a-second sweep: its count must be told before the pair
        // is overwritten below.
        tell_count(out, *pair);
    } else {
        pair = pairs_.make_within(
            key, over, [](const Pair&) { return true; }, [&](const Pair& gone) { tell_count(out, gone); });
    }
    *pair = Pair{std::string(address), std::string(kind), sort, now, 0};
    tell(out, sort, std::string(line), 1);
    return out;
}

void RequestLines::clear() { *this = RequestLines{}; }

namespace {

struct SharedRefusals {
    std::mutex m;
    RequestLines lines;
};

SharedRefusals& shared_refusals() {
    static SharedRefusals s;
    return s;
}

// A state apart from the console's: with one for both, a request told on the console would count
// as a repeat when logged.
SharedRefusals& logged_refusals() {
    static SharedRefusals s;
    return s;
}

void console_lines_of(std::string_view address, std::string_view kind, std::string_view line, bool to_stderr,
                      RequestLines::Sort sort) {
    std::vector<std::string> out;
    {
        auto& shared = shared_refusals();
        std::lock_guard lock(shared.m);
        out = shared.lines.lines_for(address, kind, line, RequestLines::Clock::now(), sort);
    }
    // Written after the lock is released, so a slow console does not hold up other threads'
    // counting.
    for (const std::string& text : out) to_stderr ? console_err_line(text) : console_line(text);
}

}  // namespace

void console_refusal_line(std::string_view address, std::string_view kind, std::string_view line, bool to_stderr) {
    console_lines_of(address, kind, line, to_stderr, RequestLines::Sort::refusal);
}

void console_request_line(std::string_view address, std::string_view kind, std::string_view line, bool to_stderr) {
    if (address.empty()) {
        to_stderr ? console_err_line(line) : console_line(line);
        return;
    }
    console_lines_of(address, kind, line, to_stderr, RequestLines::Sort::passage);
}

std::vector<std::string> logged_request_lines(std::string_view address, std::string_view kind, std::string_view line,
                                              RequestLines::Sort sort) {
    if (address.empty()) return {std::string(line)};
    auto& logged = logged_refusals();
    std::lock_guard lock(logged.m);
    return logged.lines.lines_for(address, kind, line, RequestLines::Clock::now(), sort);
}

void forget_refusal_lines() {
    // The locks are taken one after the other, never both at once. Counts still owed are dropped
    // untold.
    for (SharedRefusals* shared : {&shared_refusals(), &logged_refusals()}) {
        std::lock_guard lock(shared->m);
        shared->lines.clear();
    }
}

}  // namespace mv
