#pragma once
// Quick sort of a counted table (position 0 holds the count n, positions 1..n the items)
// with a caller's compare function and a parameter handed to every compare call.
// cmpFunc(a, b, param) answers a number; greater than 0 means that a goes before b.
// The order of scans and exchanges is fixed (it decides where equal items end), and the
// sort is not stable. Position 0 and positions beyond n are never written.
//
// Tables served: std::vector<T> whose element 0 is the count, std::map<int, T> keyed by
// 0..n, and a Value holding such a list (or a map keyed by "0".."n").
// Errors of the compare, of a position (count larger than the items) or of an answer
// that is not a number reach the caller; the table then holds the same items, partly
// sorted.
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/value.h"

namespace mv {

// The compare of the non-template entry points.
using CmpFunc = std::function<Value(const Value&, const Value&, const Value&)>;

// nb1 minus nb2 (whole when both are whole); `param` is ignored. Sorts descending.
// Throws std::invalid_argument when either is not a number.
Value compare_desc(const Value& nb1, const Value& nb2, const Value& param);

namespace sorter_detail {

template <class T>
T& item(std::vector<T>& tab, std::int64_t i) {
    if (i < 0) throw std::out_of_range("table position " + std::to_string(i));
    return tab.at(static_cast<std::size_t>(i));
}

template <class K, class T>
T& item(std::map<K, T>& tab, std::int64_t i) {
    return tab.at(static_cast<K>(i));
}

Value& item(Value& tab, std::int64_t i);

// The count held at position 0: a whole number.
std::int64_t whole(const Value& count);
template <class T>
std::int64_t whole(const T& count) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<std::int64_t>(count);
    } else {
        return whole(Value(count));
    }
}

bool positive(const Value& answer);
template <class R>
bool positive(const R& answer) {
    if constexpr (std::is_arithmetic_v<R>) {
        return answer > 0;
    } else {
        return positive(Value(answer));
    }
}

// A compare that answers that an item goes before itself would never end the recursion.
[[noreturn]] void broken_compare();

}  // namespace sorter_detail

// Exchanges the items at positions i and j.
template <class Tab>
void table_swap(Tab& tab, std::int64_t i, std::int64_t j) {
    auto held = sorter_detail::item(tab, i);
    sorter_detail::item(tab, i) = sorter_detail::item(tab, j);
    sorter_detail::item(tab, j) = std::move(held);
}

// Partitions positions deb..fin around the item at the middle position; answers the
// first position of the right-hand part.
template <class Tab, class Cmp, class Param>
std::int64_t table_partition(Tab& tab, std::int64_t deb, std::int64_t fin, Cmp&& cmpFunc, const Param& param) {
    using sorter_detail::item;
    using sorter_detail::positive;
    // A copy: exchanges may move the pivot's item, the pivot stays that item.
    const auto x = item(tab, (deb + fin) / 2);
    while (deb <= fin) {
        while (deb <= fin && positive(cmpFunc(item(tab, deb), x, param))) ++deb;
        while (deb <= fin && positive(cmpFunc(x, item(tab, fin), param))) --fin;
        if (deb <= fin) {
            table_swap(tab, deb, fin);
            ++deb;
            --fin;
        }
    }
    return deb;
}

// Sorts positions deb..fin, both included.
template <class Tab, class Cmp, class Param>
void sorter_recursive_quick_sort(Tab& tab, std::int64_t deb, std::int64_t fin, Cmp&& cmpFunc, const Param& param) {
    if (deb >= fin) return;
    std::int64_t m = table_partition(tab, deb, fin, cmpFunc, param);
    if (m <= deb || m > fin) sorter_detail::broken_compare();
    sorter_recursive_quick_sort(tab, deb, m - 1, cmpFunc, param);
    sorter_recursive_quick_sort(tab, m, fin, cmpFunc, param);
}

// Sorts positions 1..tab[0].
template <class Tab, class Cmp, class Param>
void my_zsort(Tab& tab, Cmp&& cmpFunc, const Param& param) {
    std::int64_t count = sorter_detail::whole(sorter_detail::item(tab, 0));
    sorter_recursive_quick_sort(tab, 1, count, cmpFunc, param);
}

// The same as my_zsort, step for step.
template <class Tab, class Cmp, class Param>
void sorter_quick_sort(Tab& tab, Cmp&& cmpFunc, const Param& param) {
    my_zsort(tab, std::forward<Cmp>(cmpFunc), param);
}

// Non-template entry points for the two table forms of Values.
void my_zsort(std::vector<Value>& tab, const CmpFunc& cmpFunc, const Value& param);
void my_zsort(std::map<int, Value>& tab, const CmpFunc& cmpFunc, const Value& param);
void my_zsort(Value& tab, const CmpFunc& cmpFunc, const Value& param);

}  // namespace mv
