#pragma once
// The known name a misspelt one was likely meant to be: a key or section that nobody reads
// is named with it ("use_auht": "use_auth"). Header-only.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// Edits from `a` to `b`, ASCII case ignored: a character inserted, dropped or changed, or two
// neighbours swapped ("evnet" is one edit from "event").
inline std::size_t name_distance(std::string_view a, std::string_view b) {
    const auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // Three rows of the table: two back for the swap.
    std::vector<std::size_t> before(m + 1), last(m + 1), row(m + 1);
    for (std::size_t j = 0; j <= m; ++j) last[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            const bool same = low(a[i - 1]) == low(b[j - 1]);
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[m];
}

// The name of `known` nearest to `name` when it is within a slip's reach (one edit, two for
// names of eight characters or more; a difference of case alone counts as none); the first
// of the nearest. Nothing when no name is that near.
inline std::optional<std::string> nearest_name(std::string_view name, const std::vector<std::string_view>& known) {
    const std::size_t reach = name.size() >= 8 ? 2 : 1;
    std::optional<std::string> best;
    std::size_t best_distance = reach + 1;
    for (const std::string_view candidate : known) {
        const std::size_t d = name_distance(name, candidate);
        if (d < best_distance) {
            best_distance = d;
            best = std::string(candidate);
        }
    }
    return best;
}

}  // namespace mv
