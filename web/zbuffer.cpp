#include "web/zbuffer.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/console.h"
#include "foundation/runlog.h"

namespace mv {

namespace {

// Marker replacement in one pass over the text. A marker is "[!", a field of at least one
// character, then the first "]" after the field's first character, all on one line; the
// leftmost one is replaced first and what a value brings in is scanned again. Replacing
// every occurrence of a marker at once, as passes over the whole text would, is emulated
// lazily: each character remembers the pass that brought it in (0: the template), and an
// occurrence older than a later pass of its own marker text is replaced by that pass's
// value when the scan reaches it, before any marker that would swallow it.
//
// The text still to scan sits at the end of `buf_`, front first; positions are counted
// from the end ("rank": the front's rank is the length left), so pushing text at the front
// never moves the rest.
//
// A value that brings back its own marker would be replaced for ever. That is known for
// sure when the marker comes back whole inside the text its value brought in, with the
// same character before it, and nothing in between depended on text outside that value
// or on an earlier replacement: the scan would then repeat itself. Such a marker is left
// as it stands. Anything else that grows without end stops at the size and work bounds.
class MarkerScan {
public:
    using ValueOf = std::function<std::string(const std::string& marker)>;

    MarkerScan(ValueOf value_of, std::size_t max_passes, std::size_t max_size, std::size_t max_work)
        : value_of_(std::move(value_of)), max_passes_(max_passes), max_size_(max_size), max_work_(max_work) {}

    std::string run(const std::string& content) {
        push_front(content, 0);
        while (left() > 0 && !stopped_) {
            const std::size_t t = left();
            if (at(t) != '[') {
                // Plain text up to the next "[" goes out at once.
                const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(front_);
                emit(static_cast<std::size_t>(std::find(from, buf_.end(), '[') - from));
                continue;
            }
            if (auto end = marker_end(t))
                resolve(t, *end);
            else
                emit(1);
        }
        if (stopped_) {
            // The bound: the rest as it stands, within the size allowed.
            std::size_t room = max_size_ > out_.size() ? max_size_ - out_.size() : 0;
            out_.append(buf_, front_, std::min(room, left()));
        }
        if (!note_.empty()) console_line("field_replace: markers left as they stand: " + note_);
        return std::move(out_);
    }

private:
    // A value being scanned: the marker that brought it in and its ranks (bottom, top].
    struct Expansion {
        std::string marker;
        std::size_t bottom;
        std::size_t top;
        bool after_bracket;  // a "[" before it was scanned again with it
        bool irregular;      // something since depended on text outside it, or on history
    };

    std::size_t left() const { return buf_.size() - front_; }
    char at(std::size_t rank) const { return buf_[buf_.size() - rank]; }
    std::string text(std::size_t from, std::size_t to) const { return buf_.substr(buf_.size() - from, from - to + 1); }
    static bool is_stop(char c) { return c == ']' || c == '\n'; }

    void push_front(std::string_view piece, std::uint32_t birth) {
        if (piece.empty()) return;
        if (front_ < piece.size()) {
            const std::size_t rest = left();
            std::string grown(rest + std::max(rest, piece.size()) + 64, '\0');
            std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(front_), buf_.end(),
                      grown.end() - static_cast<std::ptrdiff_t>(rest));
            front_ = grown.size() - rest;
            buf_ = std::move(grown);
        }
        front_ -= piece.size();
        std::copy(piece.begin(), piece.end(), buf_.begin() + static_cast<std::ptrdiff_t>(front_));
        if (!births_.empty() && births_.back().second == birth)
            births_.back().first = left();
        else
            births_.emplace_back(left(), birth);
    }
    // Drops the first `n` characters of the text left.
    void pop_front(std::size_t n) {
        front_ += n;
        const std::size_t rank = left();
        while (!births_.empty()) {
            const std::size_t below = births_.size() >= 2 ? births_[births_.size() - 2].first : 0;
            if (below < rank) {
                births_.back().first = rank;
                break;
            }
            births_.pop_back();
        }
        stop_high_ = std::min(stop_high_, rank);
    }
    // The pass that brought in each character of ranks lo..hi (index 0: rank lo).
    std::vector<std::uint32_t> births_of(std::size_t hi, std::size_t lo) const {
        std::vector<std::uint32_t> out(hi - lo + 1, 0);
        for (std::size_t i = births_.size(); i-- > 0;) {
            const std::size_t top = std::min(births_[i].first, hi);
            const std::size_t below = i == 0 ? 0 : births_[i - 1].first;
            for (std::size_t k = std::max(below + 1, lo); k <= top; ++k) out[k - lo] = births_[i].second;
            if (below < lo) break;
        }
        return out;
    }

    // Rank of the first "]" or line break at or after `rank` (0: none). One remembered span
    // of ranks answers without scanning again, so no character is scanned twice.
    std::size_t first_stop(std::size_t rank) {
        if (rank <= stop_high_ && rank > stop_rank_) return stop_rank_;
        std::size_t found = 0;
        for (std::size_t k = rank; k >= 1; --k) {
            if (k <= stop_high_ && k > stop_rank_) {
                found = stop_rank_;
                break;
            }
            if (is_stop(at(k))) {
                found = k;
                break;
            }
        }
        stop_high_ = rank;
        stop_rank_ = found;
        return found;
    }
    // Rank of the closing bracket of a marker beginning at `t`; nothing when none begins
    // there. Values whose text the answer depended on beyond their end are marked.
    std::optional<std::size_t> marker_end(std::size_t t) {
        std::optional<std::size_t> end;
        std::size_t lowest = 0;  // lowest rank looked at; 0: the end of the text mattered
        if (t >= 4 && at(t) == '[' && at(t - 1) == '!') {
            if (at(t - 2) == '\n') {
                lowest = t - 2;
            } else {
                lowest = first_stop(t - 3);
                if (lowest != 0 && at(lowest) == ']') end = lowest;
            }
        } else if (t >= 2) {
            lowest = t - 1;
        }
        for (auto it = expansions_.rbegin(); it != expansions_.rend() && it->bottom >= lowest; ++it)
            it->irregular = true;
        return end;
    }

    // The first pass after `birth` that replaced `marker`, when there is one.
    std::optional<std::uint32_t> pending_pass(const std::string& marker, std::uint32_t birth) const {
        auto it = passes_.find(marker);
        if (it == passes_.end()) return std::nullopt;
        auto next = std::upper_bound(it->second.begin(), it->second.end(), birth);
        if (next == it->second.end()) return std::nullopt;
        return *next;
    }

    // The marker at the front (ranks t..e), or an older occurrence that begins inside it and
    // that a pass replaced before any other of them: replaced, the value scanned next.
    void resolve(std::size_t t, std::size_t e) {
        if (!passes_.empty()) {
            std::optional<std::pair<std::size_t, std::size_t>> first;  // ranks of the occurrence
            std::uint32_t first_pass = 0;
            auto consider = [&](std::size_t start, std::size_t end, std::uint32_t birth) {
                if (!lengths_.count(start - end + 1)) return;
                auto pass = pending_pass(text(start, end), birth);
                if (pass && (!first || *pass < first_pass)) {
                    first = std::make_pair(start, end);
                    first_pass = *pass;
                }
            };
            // Occurrences that overlap the front one, left to right: those that begin inside
            // a marker end at its bracket; one that begins at its last "[!" (a field opening
            // with "]") runs on past it, and so on, for a bounded number of links.
            std::size_t start = t;
            std::size_t end = e;
            for (int link = 0; link < 32; ++link) {
                work_ += start - end + 1;
                const std::vector<std::uint32_t> births = births_of(start, end);
                std::vector<std::uint32_t> newest(births.size());
                std::uint32_t seen = 0;
                for (std::size_t i = 0; i < births.size(); ++i) newest[i] = seen = std::max(seen, births[i]);
                consider(start, end, newest.back());
                for (std::size_t k = start - 1; k >= end + 3; --k)
                    if (at(k) == '[' && at(k - 1) == '!') consider(k, end, newest[k - end]);
                if (end + 2 >= start || at(end + 2) != '[' || at(end + 1) != '!') break;
                auto next = marker_end(end + 2);
                if (!next) break;
                start = end + 2;
                end = *next;
            }
            if (first) {
                // What this replacement does depends on the passes made so far: the same
                // again only for values that hold the whole occurrence. Every value open is
                // looked at: that counts as work, or values that bring each other back would
                // make the scan quadratic.
                work_ += expansions_.size();
                for (auto& x : expansions_)
                    if (!(x.bottom < first->second && first->first <= x.top)) x.irregular = true;
                replace(t, first->first, first->second, text(first->first, first->second), first_pass);
                return;
            }
            if (work_ > max_work_) {
                stop("the scan would take too long");
                return;
            }
        }
        std::string marker = text(t, e);
        if (repeats_itself(marker, t, e)) {
            if (note_.empty()) note_ = audit_text(marker.substr(0, 80)) + " brings itself back";
            emit(t - e + 1);
            return;
        }
        if (passes_done_ >= max_passes_) {
            stop("too many markers");
            return;
        }
        const auto pass = ++passes_done_;
        passes_[marker].push_back(pass);
        lengths_.insert(marker.size());
        replace(t, t, e, marker, pass);
    }

    // Replaces the marker at ranks start..end (the front one, or one that begins inside it)
    // by its value, brought in by `pass`; the text before it is put back in front.
    void replace(std::size_t t, std::size_t start, std::size_t end, const std::string& marker, std::uint32_t pass) {
        std::string value = value_of_(marker);
        work_ += value.size() + (t - end + 1) + expansions_.size();
        if (work_ > max_work_ || out_.size() + value.size() > max_size_) {
            stop("the result would be too large");
            return;
        }
        std::vector<std::pair<std::string, std::uint32_t>> before;  // front first
        if (start < t) {
            const std::vector<std::uint32_t> births = births_of(t, start + 1);
            for (std::size_t k = t; k > start;) {
                const std::uint32_t b = births[k - start - 1];
                std::size_t j = k;
                while (j > start && births[j - start - 1] == b) --j;
                before.emplace_back(text(k, j + 1), b);
                k = j;
            }
        }
        // Values whose text the marker ran past are over; those holding it keep the value
        // in its place.
        while (!expansions_.empty() && expansions_.back().bottom >= end) end_expansion();
        for (auto& expansion : expansions_) {
            if (start <= expansion.top)
                expansion.top = expansion.top + value.size() - (start - end + 1);
            else
                expansion.top = std::min(expansion.top, end - 1);
        }
        pop_front(t - end + 1);
        push_front(value, pass);
        add_expansion(marker, end - 1, end - 1 + value.size());
        for (auto it = before.rbegin(); it != before.rend(); ++it) push_front(it->first, it->second);
        if (start == t && !out_.empty() && out_.back() == '[') {
            // "[" then a value beginning with "!" makes a marker: scanned again. It lies
            // outside every value being scanned.
            for (auto& expansion : expansions_) expansion.top = std::min(expansion.top, left());
            const std::uint32_t b = out_births_.back().second;
            out_.pop_back();
            if (out_births_.back().first == out_.size()) out_births_.pop_back();
            push_front("[", b);
            expansions_.back().after_bracket = true;
        }
    }

    void add_expansion(const std::string& marker, std::size_t bottom, std::size_t top) {
        active_[marker].push_back(expansions_.size());
        expansions_.push_back(Expansion{marker, bottom, top, false, false});
    }
    void end_expansion() {
        auto it = active_.find(expansions_.back().marker);
        it->second.pop_back();
        if (it->second.empty()) active_.erase(it);
        expansions_.pop_back();
    }

    // Whether the marker at the front (ranks t..e) is met again whole inside a value that
    // it brought in, in the same state: replacing it would then never end.
    bool repeats_itself(const std::string& marker, std::size_t t, std::size_t e) const {
        auto it = active_.find(marker);
        if (it == active_.end()) return false;
        const bool after_bracket = !out_.empty() && out_.back() == '[';
        for (std::size_t i : it->second) {
            const Expansion& x = expansions_[i];
            if (!x.irregular && x.bottom < e && t <= x.top && x.after_bracket == after_bracket) return true;
        }
        return false;
    }

    // Moves `n` characters from the front to the result.
    void emit(std::size_t n) {
        while (n > 0) {
            const auto [top, b] = births_.back();
            const std::size_t below = births_.size() >= 2 ? births_[births_.size() - 2].first : 0;
            const std::size_t part = std::min(n, top - below);
            if (out_births_.empty() || out_births_.back().second != b) out_births_.emplace_back(out_.size(), b);
            out_.append(buf_, front_, part);
            pop_front(part);
            n -= part;
        }
        const std::size_t rank = left();
        while (!expansions_.empty() && expansions_.back().bottom >= rank) end_expansion();
        if (out_.size() > max_size_) stop("the result would be too large");
    }

    void stop(const std::string& why) {
        stopped_ = true;
        note_ = why;
    }

    ValueOf value_of_;
    std::size_t max_passes_, max_size_, max_work_;
    std::string buf_;
    std::size_t front_ = 0;
    std::vector<std::pair<std::size_t, std::uint32_t>> births_;  // (highest rank, pass), front last
    std::size_t stop_high_ = 0, stop_rank_ = 0;
    std::string out_;
    std::vector<std::pair<std::size_t, std::uint32_t>> out_births_;  // (first index, pass)
    std::unordered_map<std::string, std::vector<std::uint32_t>> passes_;
    std::unordered_set<std::size_t> lengths_;
    std::uint32_t passes_done_ = 0;
    std::vector<Expansion> expansions_;                                 // nested: the innermost last
    std::unordered_map<std::string, std::vector<std::size_t>> active_;  // marker -> expansions
    std::size_t work_ = 0;
    bool stopped_ = false;
    std::string note_;
};

std::string join(const std::vector<std::string>& pieces) {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    std::string out;
    out.reserve(n);
    for (const auto& p : pieces) out += p;
    return out;
}

}  // namespace

ZBuffer::ZBuffer() { _buffers.get_or_make(""); }

std::string ZBuffer::zone_on(const std::string& zone_name) {
    _buffers.get_or_make(zone_name);
    std::string before = _current_name;
    _current_name = zone_name;
    return before;
}

void ZBuffer::zone_off(const std::string& prev_zone) {
    if (!_current_name.empty()) _current_name = prev_zone;
}

std::string ZBuffer::zone_push(const std::string& zone_name) {
    std::string name = zone_name;
    if (name.empty()) name = "zone_" + std::to_string(++idzone);
    ma_pile.push_back(zone_on(name));
    return name;
}

void ZBuffer::zone_pop() {
    if (ma_pile.empty()) return;
    std::string name = ma_pile.back();
    ma_pile.pop_back();
    zone_on(name);
}

void ZBuffer::append_current(std::vector<std::string> pieces) {
    auto* zone = _buffers.find(_current_name);
    if (!zone) throw std::logic_error("current zone does not exist: " + _current_name);
    for (auto& p : pieces) zone->push_back(std::move(p));
}

void ZBuffer::append_zone_pieces(const std::string& zone_name, std::vector<std::string> pieces) {
    auto& zone = _buffers.get_or_make(zone_name);
    for (auto& p : pieces) zone.push_back(std::move(p));
}

void ZBuffer::out_ln(const std::vector<std::string>& ar) {
    std::vector<std::string> pieces;
    pieces.reserve(ar.size());
    for (const auto& line : ar) pieces.push_back(line + "\n");
    append_current(std::move(pieces));
}

void ZBuffer::out1(const std::string& zone_name, const std::string& parm) {
    _buffers.get_or_make(zone_name).push_back(parm);
}

std::string ZBuffer::get_zone(const std::string& zone_name) {
    auto* pending = _buffers.find(zone_name);
    if (!pending) return "?" + zone_name;
    std::string joined = join(*pending);
    if (!joined.empty()) {
        pending->clear();
        if (auto* computed = _calculate_buffers.find(zone_name)) {
            *computed += joined;
            return *computed;
        }
        return _calculate_buffers.get_or_make(zone_name) = std::move(joined);
    }
    if (const auto* computed = _calculate_buffers.find(zone_name)) return *computed;
    return "?" + zone_name;
}

const std::vector<std::pair<std::string, std::string>>& ZBuffer::calc_all_zone() {
    std::vector<std::string> names;
    names.reserve(_buffers.size());
    for (const auto& [name, pieces] : _buffers.entries()) names.push_back(name);
    for (const auto& name : names) get_zone(name);
    return _calculate_buffers.entries();
}

void ZBuffer::clean_zone(const std::string& zone_name) {
    auto* pending = _buffers.find(zone_name);
    if (!pending) return;
    pending->clear();
    if (auto* computed = _calculate_buffers.find(zone_name)) computed->clear();
}

void ZBuffer::xdump() {
    Value buffers = Value::object();
    for (const auto& [name, pieces] : _buffers.entries()) buffers[name] = pieces;
    Value computed = Value::object();
    for (const auto& [name, text] : _calculate_buffers.entries()) computed[name] = text;
    dump("buffers;", buffers);
    dump("calculate_buffers;", computed);
    dump("stack;", Value(ma_pile));
    dump("ncurr_name;", _current_name);
}

std::string ZBuffer::field_replace(const std::string& content, const Value& extra) {
    auto value_of = [this, &extra](const std::string& marker) -> std::string {
        const std::string field = marker.substr(2, marker.size() - 3);
        const std::size_t bar = field.find('|');
        const std::string name = field.substr(0, bar);
        if (_buffers.find(name)) return get_zone(name);
        if (extra.is_object() && extra.contains(name)) return text_form(extra[name]);
        if (bar != std::string::npos) {
            const std::size_t next = field.find('|', bar + 1);
            return field.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
        }
        return "?" + name + ".";
    };
    std::size_t inputs = content.size();
    for (const auto& [name, pieces] : _buffers.entries())
        for (const auto& piece : pieces) inputs += piece.size();
    for (const auto& [name, text] : _calculate_buffers.entries()) inputs += text.size();
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items())
            inputs += value.is_string() ? value.get_ref<const std::string&>().size() : text_form(value).size();
    }
    return MarkerScan(value_of, max_replace_passes, replace_bound(inputs), replace_bound(inputs, work_factor))
        .run(content);
}

std::string ZSimpleBuffer::_res() const { return join(_content); }

}  // namespace mv
