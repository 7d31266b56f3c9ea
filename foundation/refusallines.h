#pragma once
// Console lines of refused requests (a write from elsewhere, a failed login, a page that
// does not exist): a device that repeats a refused request writes a line the first time in a
// minute, then is counted, so that no device on the network fills the console log.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/boundedmap.h"

namespace mv {

// What to write for the refusals of each address and kind: the first of a minute as it is,
// the others counted and told in one line once that minute is over (with the next refusal
// of any address, or when the address's place is taken). Bounded: the pairs of address and
// kind kept, and the lines told in a minute for all addresses together (beyond them, one
// count for all, told when the minute is over). Not thread-safe: its owner locks.
class RefusalLines {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kPeriod = std::chrono::minutes(1);
    static constexpr std::size_t kMaxPairs = 256;
    static constexpr std::size_t kMaxLinesPerPeriod = 60;

    // The console lines to write now for one refusal of `kind` from `address`, described by
    // `line`, at `now`.
    std::vector<std::string> refused(std::string_view address, std::string_view kind, std::string_view line,
                                     Clock::time_point now);
    void clear();
    // Pairs of address and kind kept now.
    std::size_t size() const { return pairs_.size(); }

private:
    struct Pair {
        std::string address;
        std::string kind;
        Clock::time_point since;  // its first refusal of the minute, the one told
        std::size_t more = 0;     // refusals since then, not told
    };
    struct BySince {
        Clock::rep operator()(const Pair& p) const { return p.since.time_since_epoch().count(); }
    };
    // Tells `line` within the bound of the minute, else counts `weight` refusals untold.
    void tell(std::vector<std::string>& out, std::string line, std::size_t weight);
    void tell_count(std::vector<std::string>& out, const Pair& pair);

    SmallestEvicted<std::string, Pair, BySince> pairs_{kMaxPairs, BySince{}};
    Clock::time_point period_start_{};
    std::size_t told_ = 0;    // lines told in the minute from period_start_
    std::size_t untold_ = 0;  // refusals past that bound, in that minute
    Clock::time_point swept_{};
};

// Writes the console lines of one refused request from `address` (see RefusalLines), for
// the whole process, on standard output or, with `to_stderr`, on standard error. An empty
// address stands for every address: a gap of the settings that any request meets.
void console_refusal_line(std::string_view address, std::string_view kind, std::string_view line,
                          bool to_stderr = false);
// Forgets every address (a fresh start for tests).
void forget_refusal_lines();

}  // namespace mv
