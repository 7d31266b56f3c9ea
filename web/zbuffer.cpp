#include "web/zbuffer.h"

#include <optional>
#include <stdexcept>

#include "foundation/console.h"

namespace mv {

namespace {

struct Marker {
    std::size_t begin;
    std::size_t end;  // one past the closing bracket
};

// The first marker from the left: "[!", at least one character of field, then the first
// "]" after the field's first character, all on one line.
std::optional<Marker> find_marker(const std::string& s) {
    std::size_t pos = 0;
    while ((pos = s.find("[!", pos)) != std::string::npos) {
        std::size_t first = pos + 2;
        if (first < s.size() && s[first] != '\n') {
            for (std::size_t i = first + 1; i < s.size() && s[i] != '\n'; ++i)
                if (s[i] == ']') return Marker{pos, i + 1};
        }
        ++pos;
    }
    return std::nullopt;
}

std::size_t count_occurrences(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t pos = s.find(what); pos != std::string::npos;
         pos = s.find(what, pos + what.size()))
        ++n;
    return n;
}

std::string replace_all(const std::string& s, const std::string& what, const std::string& by,
                        std::size_t new_size) {
    std::string out;
    out.reserve(new_size);
    std::size_t from = 0;
    for (std::size_t pos = s.find(what); pos != std::string::npos;
         pos = s.find(what, from)) {
        out.append(s, from, pos - from);
        out += by;
        from = pos + what.size();
    }
    out.append(s, from, std::string::npos);
    return out;
}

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
    std::string text = content;
    std::size_t passes = 0;
    std::size_t produced = 0;
    while (auto marker = find_marker(text)) {
        std::string whole = text.substr(marker->begin, marker->end - marker->begin);
        std::string field = whole.substr(2, whole.size() - 3);
        std::size_t bar = field.find('|');
        std::string name = field.substr(0, bar);
        std::optional<std::string> defval;
        if (bar != std::string::npos) {
            std::size_t next = field.find('|', bar + 1);
            defval = field.substr(bar + 1, next == std::string::npos ? std::string::npos
                                                                      : next - bar - 1);
        }

        std::string value;
        if (_buffers.find(name)) {
            value = get_zone(name);
        } else if (extra.is_object() && extra.contains(name)) {
            value = text_form(extra[name]);
        } else if (defval) {
            value = *defval;
        } else {
            value = "?" + name + ".";
        }

        std::size_t count = count_occurrences(text, whole);
        std::size_t new_size = text.size() - count * whole.size() + count * value.size();
        if (passes >= max_replace_passes || new_size > max_replace_size ||
            produced + new_size > max_replace_work) {
            console_line("field_replace: markers left after " + std::to_string(passes) +
                         " passes, a value brings back its own marker");
            break;
        }
        text = replace_all(text, whole, value, new_size);
        ++passes;
        produced += new_size;
    }
    return text;
}

std::string ZSimpleBuffer::_res() const { return join(_content); }

}  // namespace mv
