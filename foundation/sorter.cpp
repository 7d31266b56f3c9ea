/*
 * Supplies the non-template side of the counted-table sort: a ready-made descending compare,
 * access to a Value used as a table, and entry points for tables of Values. Each entry point reads
 * the count at position 0 and hands positions 1..count to the recursive template in the header.
 */
#include "foundation/sorter.h"

namespace mv {

// The sign of the difference gives the order: 5 against 3 answers 2, so 5 goes first; 7 against
// 2.5 answers 4.5 as a double.
Value compare_desc(const Value& nb1, const Value& nb2, const Value& /*param*/) {
    if (!nb1.is_number() || !nb2.is_number()) {
        throw std::invalid_argument("compare_desc: unsupported operand types for -: " + std::string(nb1.type_name()) +
                                    " and " + nb2.type_name());
    }
    if (nb1.is_number_float() || nb2.is_number_float()) {
        return nb1.get<double>() - nb2.get<double>();
    }
    return nb1.get<std::int64_t>() - nb2.get<std::int64_t>();
}

namespace sorter_detail {

Value& item(Value& tab, std::int64_t i) {
    if (tab.is_array()) {
        if (i < 0) throw std::out_of_range("table position " + std::to_string(i));
        return tab.at(static_cast<std::size_t>(i));
    }
    if (tab.is_object()) return tab.at(std::to_string(i));
    throw std::invalid_argument(std::string("not a counted table: ") + tab.type_name());
}

std::int64_t whole(const Value& count) {
    if (!count.is_number_integer()) {
        throw std::invalid_argument("table count is not a whole number: " + count.dump());
    }
    return count.get<std::int64_t>();
}

bool positive(const Value& answer) {
    if (answer.is_number_float()) return answer.get<double>() > 0;
    // Tested before the signed case because is_number_integer also holds for unsigned values, and
    // a large one could turn negative as int64.
    if (answer.is_number_unsigned()) return answer.get<std::uint64_t>() > 0;
    if (answer.is_number_integer()) return answer.get<std::int64_t>() > 0;
    if (answer.is_boolean()) return answer.get<bool>();
    throw std::invalid_argument("compare answer is not a number: " + answer.dump());
}

// Reached when a partition leaves the range unsplit: with positions 1..2 and a compare that always
// answers 1, the left scan runs to 3, past the end.
void broken_compare() { throw std::logic_error("compare function answers that an item goes before itself"); }

}  // namespace sorter_detail

namespace {

template <class Tab>
void sort_counted(Tab& tab, const CmpFunc& cmpFunc, const Value& param) {
    // A count of 0 or 1 leaves the table untouched.
    std::int64_t count = sorter_detail::whole(sorter_detail::item(tab, 0));
    sorter_recursive_quick_sort(tab, 1, count, cmpFunc, param);
}

}  // namespace

void my_zsort(std::vector<Value>& tab, const CmpFunc& cmpFunc, const Value& param) {
    // Calling my_zsort here would pick this same overload again and never end.
    sort_counted(tab, cmpFunc, param);
}

void my_zsort(std::map<int, Value>& tab, const CmpFunc& cmpFunc, const Value& param) {
    sort_counted(tab, cmpFunc, param);
}

void my_zsort(Value& tab, const CmpFunc& cmpFunc, const Value& param) { sort_counted(tab, cmpFunc, param); }

}  // namespace mv
