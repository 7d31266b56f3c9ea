#include "foundation/refusallines.h"

#include <mutex>

#include "foundation/console.h"

namespace mv {

void RefusalLines::tell(std::vector<std::string>& out, std::string line, std::size_t weight) {
    if (told_ < kMaxLinesPerPeriod) {
        ++told_;
        out.push_back(std::move(line));
    } else {
        untold_ += weight;
    }
}

void RefusalLines::tell_count(std::vector<std::string>& out, const Pair& pair) {
    if (pair.more == 0) return;
    tell(out,
         "refus répétés : " + std::to_string(pair.more) + " de plus (" + pair.kind + ")" +
             (pair.address.empty() ? "" : " de " + pair.address) + ", non détaillés",
         pair.more);
}

std::vector<std::string> RefusalLines::refused(std::string_view address, std::string_view kind, std::string_view line,
                                               Clock::time_point now) {
    std::vector<std::string> out;
    if (now - period_start_ >= kPeriod) {
        if (untold_ > 0)
            out.push_back("refus répétés : " + std::to_string(untold_) +
                          " de plus, de diverses adresses, non détaillés");
        period_start_ = now;
        told_ = 0;
        untold_ = 0;
    }
    // A pair whose minute is over tells its count, and its place is free.
    const auto over = [&](const Pair& pair) {
        if (now - pair.since < kPeriod) return false;
        tell_count(out, pair);
        return true;
    };
    if (now - swept_ >= std::chrono::seconds(1)) {
        swept_ = now;
        pairs_.erase_if(over);
    }
    const std::string key = std::string(address) + '\n' + std::string(kind);
    Pair* pair = pairs_.find(key);
    if (pair && now - pair->since < kPeriod) {
        ++pair->more;
        return out;
    }
    if (pair) {
        tell_count(out, *pair);
    } else {
        pair = pairs_.make_within(
            key, over, [](const Pair&) { return true; }, [&](const Pair& gone) { tell_count(out, gone); });
    }
    *pair = Pair{std::string(address), std::string(kind), now, 0};
    tell(out, std::string(line), 1);
    return out;
}

void RefusalLines::clear() { *this = RefusalLines{}; }

namespace {

struct SharedRefusals {
    std::mutex m;
    RefusalLines lines;
};

SharedRefusals& shared_refusals() {
    static SharedRefusals s;
    return s;
}

}  // namespace

void console_refusal_line(std::string_view address, std::string_view kind, std::string_view line, bool to_stderr) {
    std::vector<std::string> out;
    {
        auto& shared = shared_refusals();
        std::lock_guard lock(shared.m);
        out = shared.lines.refused(address, kind, line, RefusalLines::Clock::now());
    }
    for (const std::string& text : out) to_stderr ? console_err_line(text) : console_line(text);
}

void forget_refusal_lines() {
    auto& shared = shared_refusals();
    std::lock_guard lock(shared.m);
    shared.lines.clear();
}

}  // namespace mv
