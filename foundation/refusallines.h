#pragma once
// Console lines that a device's requests cause: those of refused requests (a write from
// elsewhere, a failed login, a page that does not exist) and those that requests write on
// their way (a listing's trace, a diagnostic page's dump). A device that repeats a request
// writes its line the first time in a minute, then is counted, so that no device on the
// network fills the console log.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/boundedmap.h"

namespace mv {

// Every line a request causes, its refusal or a line of its passage: for each address and
// kind, the first of a minute is written as it is, the others counted and told in one line
// once that minute is over (with the next line of any address, or when the address's place
// is taken). Bounded: the pairs of address and kind kept, and the lines told in a minute for
// all addresses together (beyond them, one count for all, told when the minute is over), the
// refusals and the other lines of requests each within a bound of their own. Not
// thread-safe: its owner locks.
class RequestLines {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kPeriod = std::chrono::minutes(1);
    static constexpr std::size_t kMaxPairs = 256;
    static constexpr std::size_t kMaxLinesPerPeriod = 60;

    // What a line tells: a request refused, or what a request did on its way through.
    enum class Sort { refusal, passage };

    // The console lines to write now for one refusal (or other line of `sort`) of `kind` from
    // `address`, described by `line`, at `now`. `kind` is the system's own text, never
    // the request's: a device varying its requests stays one kind.
    std::vector<std::string> lines_for(std::string_view address, std::string_view kind, std::string_view line,
                                     Clock::time_point now, Sort sort = Sort::refusal);
    void clear();
    // Pairs of address and kind kept now.
    std::size_t size() const { return pairs_.size(); }

private:
    struct Pair {
        std::string address;
        std::string kind;
        Sort sort = Sort::refusal;
        Clock::time_point since;  // its first refusal of the minute, the one told
        std::size_t more = 0;     // refusals since then, not told
    };
    struct BySince {
        Clock::rep operator()(const Pair& p) const { return p.since.time_since_epoch().count(); }
    };
    // Tells `line` of `sort` within its bound of the minute, else counts `weight` untold.
    void tell(std::vector<std::string>& out, Sort sort, std::string line, std::size_t weight);
    void tell_count(std::vector<std::string>& out, const Pair& pair);

    SmallestEvicted<std::string, Pair, BySince> pairs_{kMaxPairs, BySince{}};
    Clock::time_point period_start_{};
    // By sort: lines told in the minute from period_start_, and those past that bound.
    std::size_t told_[2] = {0, 0};
    std::size_t untold_[2] = {0, 0};
    Clock::time_point swept_{};
};

// Writes the console lines of one refused request from `address` (see RequestLines), for
// the whole process, on standard output or, with `to_stderr`, on standard error. An empty
// address stands for every address: a gap of the settings that any request meets.
void console_refusal_line(std::string_view address, std::string_view kind, std::string_view line,
                          bool to_stderr = false);
// The same for a line that a request from `address` writes on its way through (a listing's
// trace, a diagnostic page's dump, a debug line of its statement): told once a minute per
// address and kind, then counted as such lines, not as refusals. Without an address (no
// request: a test, a tool) the line is written as it is.
void console_request_line(std::string_view address, std::string_view kind, std::string_view line,
                          bool to_stderr = false);
// The lines to write now, in the console and in the run log alike, for a line of `kind`
// that a request from `address` writes in both (a refused entry, a check-in that matched
// nobody, of `sort`): the same rule, on a book of its own, so that the run log gets only
// such lines and their counts. Without an address (no request) the line alone, as it is.
std::vector<std::string> logged_request_lines(std::string_view address, std::string_view kind, std::string_view line,
                                              RequestLines::Sort sort = RequestLines::Sort::refusal);
// Forgets every address (a fresh start for tests).
void forget_refusal_lines();

}  // namespace mv
