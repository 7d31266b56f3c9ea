#pragma once
// The zoned page buffer: page text assembled by named zones, and page templates filled
// from their markers "[!name]" / "[!name|default]". ZSimpleBuffer is a plain accumulator.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/corelib.h"
#include "foundation/value.h"
#include "web/httpcore.h"

namespace mv {

// Names kept in the order in which they were first stored, with constant-time lookup.
template <class T>
class OrderedZones {
public:
    using Entry = std::pair<std::string, T>;

    T* find(const std::string& name) {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    const T* find(const std::string& name) const {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    // The entry for `name`, made (value-initialised, placed last) when missing.
    T& get_or_make(const std::string& name) {
        auto [it, made] = index_.try_emplace(name, entries_.size());
        if (made) entries_.emplace_back(name, T{});
        return entries_[it->second].second;
    }
    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

class ZBuffer : public http::PageBuffer {
public:
    ZBuffer();

    // Makes the zone (empty) when missing, then current; answers the zone current before.
    std::string zone_on(const std::string& zone_name);
    // Back to `prev_zone` (not created) unless the default zone is current.
    void zone_off(const std::string& prev_zone = "");
    // An empty name becomes "zone_<n>" with the next number; answers the zone made current.
    std::string zone_push(const std::string& zone_name = "");
    void zone_pop();

    // Appends the text form of each value to the current zone. Throws std::logic_error
    // when the current zone does not exist (after zone_off to an unknown zone).
    template <class... T>
    void outx(const T&... values) {
        append_current({piece(values)...});
    }
    // Each line followed by a line break, to the current zone (same error as outx).
    void out_ln(const std::vector<std::string>& ar);
    // Appends `parm` unchanged to the zone (made when missing); the current zone stays.
    void out1(const std::string& zone_name, const std::string& parm);
    // Appends the text form of each value to the zone (made when missing).
    template <class... T>
    void outz(const std::string& zone_name, const T&... values) {
        append_zone_pieces(zone_name, {piece(values)...});
    }

    // The zone's text (pending pieces joined into its computed text); "?" + name for a
    // zone that does not exist or never held text.
    std::string get_zone(const std::string& zone_name);
    // get_zone of every zone, then the computed texts in the order they were first made.
    const std::vector<std::pair<std::string, std::string>>& calc_all_zone();
    // Drops the zone's pending pieces; a computed text becomes empty.
    void clean_zone(const std::string& zone_name);
    // Dumps the buffer's fields on the console.
    void xdump();

    // Replaces every marker: the zone of that name, else `extra`'s entry, else the
    // default, else "?" + name + ".". Markers brought in by values are replaced in turn,
    // with the results of passes over the whole text, in one scan of the text and of what
    // the values bring in. A marker that its own value brings back in the same state is
    // left as it stands; other endless growth stops at the bounds below, the rest of the
    // text then answered as it stands (within the size bound). A console line says so.
    std::string field_replace(const std::string& content, const Value& extra) override;
    using http::PageBuffer::field_replace;
    void append_zone(const std::string& zone, const std::string& text) override { out1(zone, text); }

    // The zone's current name ("" for the default zone).
    const std::string& current_zone() const { return _current_name; }
    int idzone = 0;

    // Bounds of field_replace: distinct markers replaced; the size of the result, at most
    // replace_factor times what the page is made of (the template, the zones' text, extra's
    // values); the characters brought in and looked at, at most work_factor times that (a
    // marker's text is looked at again for each occurrence that overlaps it). Each bound at
    // least min_replace_bound and at most max_replace_size. A real page stays far below:
    // values that bring markers back cost a render milliseconds, not seconds.
    static constexpr std::size_t max_replace_passes = 100000;
    static constexpr std::size_t replace_factor = 10;
    static constexpr std::size_t work_factor = 64;
    static constexpr std::size_t min_replace_bound = 64u * 1024u;
    static constexpr std::size_t max_replace_size = 16u * 1024u * 1024u;
    static constexpr std::size_t replace_bound(std::size_t inputs, std::size_t factor = replace_factor) {
        const std::size_t wanted = inputs > max_replace_size / factor ? max_replace_size : inputs * factor;
        return wanted < min_replace_bound ? min_replace_bound : wanted;
    }

private:
    template <class T>
    static std::string piece(const T& value) {
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return std::string(std::string_view(value));
        } else {
            return text_form(Value(value));
        }
    }
    void append_current(std::vector<std::string> pieces);
    void append_zone_pieces(const std::string& zone_name, std::vector<std::string> pieces);

    OrderedZones<std::vector<std::string>> _buffers;
    OrderedZones<std::string> _calculate_buffers;
    std::vector<std::string> ma_pile;
    std::string _current_name;
};

class ZSimpleBuffer {
public:
    explicit ZSimpleBuffer(std::string buffer_name = "") : name(std::move(buffer_name)) { _clear(); }
    void _clear() { _content.clear(); }
    // Appends the text form of each value; null values are skipped.
    template <class... T>
    void _(const T&... values) {
        (add(Value(values)), ...);
    }
    std::string _res() const;

    std::string name;

private:
    void add(const Value& v) {
        if (!v.is_null()) _content.push_back(text_form(v));
    }
    std::vector<std::string> _content;
};

}  // namespace mv
