/*
 * Turns trees of DumpNode into indented text lines in which a container met again is shown as a
 * reference to the line where it was first opened. DumpConverter builds such trees from values and
 * records, and the DumpNode factories build them by hand. Builder walks the trees depth first,
 * collecting the lines and the line index of each opened node. The text and console functions at
 * the end all take their lines from generate_dump_lines and differ in how they join or number
 * them.
 */
#include "foundation/dump.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "foundation/console.h"
#include "foundation/corelib.h"

namespace mv {

namespace {

// Blocks stop being written once this many lines exist; scalars always are.
constexpr std::size_t MAX_LINES = 10000;
// Values above this level are not entered, which bounds the recursion.
constexpr int MAX_LEVEL = 1000;
// Nesting steps from an argument to the first node the dump never opens (level 1002).
constexpr std::size_t UNSEEN_DEPTH = MAX_LEVEL / 2 + 1;
// Texts longer than LONG_TEXT characters are cut to CUT_TEXT characters and " ...".
constexpr std::size_t LONG_TEXT = 80;
constexpr std::size_t CUT_TEXT = 70;

// Null and discarded values count as scalars here; binary does not, since it is shown as a
// sequence of bytes.
bool is_scalar_value(const Value& v) { return !v.is_structured() && !v.is_binary(); }

// Byte offset just past the first `count` UTF-8 characters (or the size when shorter).
std::size_t utf8_prefix(const std::string& s, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == count) return i;
            ++seen;
        }
    }
    return s.size();
}

std::size_t utf8_length(const std::string& s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A text of 80 characters is shown whole, one of 81 as its first 70 and " ...". Lengths are in
// characters, not bytes. Line breaks inside a text are kept, so one entry may print as several
// lines.
std::string shown_scalar(const Value& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (utf8_length(s) > LONG_TEXT) return "\"" + s.substr(0, utf8_prefix(s, CUT_TEXT)) + " ...\"";
        return "\"" + s + "\"";
    }
    if (v.is_discarded()) return "None";
    return text_form(v);
}

std::string hex_identity(std::uintptr_t id) {
    // Two hex digits per byte is the most an id can need. to_chars writes no terminating zero, so
    // the string is built from the end pointer it returns.
    char buf[2 * sizeof id + 1];
    auto res = std::to_chars(buf, buf + sizeof buf, id, 16);
    return "0x" + std::string(buf, res.ptr);
}

// Text keys appear without quotes, so the key "1" and the number 1 get the same label.
std::string key_label(const Value& key) {
    if (key.is_string()) return key.get<std::string>();
    return text_form(key);
}

// Holds the state of one dump. The position of a text in lines_ is its line number, which the back
// references quote, so lines may be appended but not inserted or removed during the walk.
class Builder {
public:
    // The order of the tests matters. Missing nodes, scalars and callables are written before the
    // limits are looked at, so they appear even in an overlong dump. The limits come before the
    // search for a repeat, so past them a container seen earlier gets the stop text, not a back
    // reference.
    void recurse(int level, const std::string& label, const DumpRef& value) {
        const std::string indent(static_cast<std::size_t>(level), ' ');
        const std::string head = indent + label;
        if (!value) {  // a missing node reads as null
            lines_.push_back(head + ": None");
            return;
        }
        const DumpNode& node = *value;
        if (node.kind == DumpNode::Kind::scalar) {
            lines_.push_back(head + ": " + shown_scalar(node.scalar));
            return;
        }
        if (node.kind == DumpNode::Kind::callable) {
            lines_.push_back(head + ": callable:" + node.callable_name.value_or(" ???????"));
            return;
        }
        const std::uintptr_t id = dump_identity(node);
        // Blocks already open carry on past the limit: their remaining scalars and closing lines
        // are still added, so the result can exceed MAX_LINES.
        if (lines_.size() > MAX_LINES) {
            lines_.push_back(head + ": ????? LONG DUMP stop detail" + hex_identity(id));
            return;
        }
        if (level > MAX_LEVEL) {
            lines_.push_back(head + ": ????? TOO DEEP stop detail" + hex_identity(id));
            return;
        }
        if (auto it = ids_.find(id); it != ids_.end()) {
            lines_.push_back(head + ": ====> line=" + std::to_string(it->second) + ". ");
            return;
        }
        // Registered before the opening line is added, so the size is that line's index, and
        // before the members are visited, so a cycle ends. A list holding itself gives "0:[", then
        // "  0: ====> line=0. ", then "]".
        ids_.emplace(id, lines_.size());
        id_order_.push_back(id);

        // Each nesting step adds two to the level, which is also the indent in spaces. Level 1000
        // is still opened and 1002 is not, which is why UNSEEN_DEPTH is 501 steps.
        const int inner = level + 2;
        switch (node.kind) {
            case DumpNode::Kind::map:
                lines_.push_back(head + ":{");
                for (const auto& [key, member] : node.entries) recurse(inner, key_label(key), member);
                lines_.push_back(indent + "}");
                break;
            case DumpNode::Kind::list:
                lines_.push_back(head + ":[");
                for (std::size_t i = 0; i < node.items.size(); ++i) recurse(inner, std::to_string(i), node.items[i]);
                lines_.push_back(indent + "]");
                break;
            case DumpNode::Kind::tuple:
                lines_.push_back(head + ":(");
                // Tuple members carry no label, so a 5 inside one reads as ": 5" after the indent,
                // while list members show their position.
                for (const auto& member : node.items) recurse(inner, "", member);
                lines_.push_back(indent + ")");
                break;
            case DumpNode::Kind::record:
                lines_.push_back(head + ":<" + node.class_name);
                for (const auto& [name, member] : node.attributes) recurse(inner, name, member);
                lines_.push_back(indent + ">");
                break;
            case DumpNode::Kind::object:
                lines_.push_back(head + ":?<" + node.class_name);
                dump_properties(node, inner, head);
                lines_.push_back(indent + "?>");
                break;
            // Scalars and callables have returned above and do not get here.
            default: break;
        }
    }

    // Moves the lines out, so the builder is spent afterwards. The ids map goes from the node
    // identity in decimal text to the index of its opening line, in the order the nodes were
    // opened.
    SObject finish() {
        Value lines = Value::array();
        auto& arr = lines.get_ref<Value::array_t&>();
        arr.reserve(lines_.size());
        for (auto& l : lines_) arr.emplace_back(std::move(l));

        // Appended directly: the map's own insert searches linearly.
        Value ids = Value::object();
        auto& obj = ids.get_ref<Value::object_t&>();
        obj.reserve(id_order_.size());
        // Appending skips the check for duplicate keys, which is sound because recurse adds an id
        // to id_order_ only when ids_ lacks it.
        for (auto id : id_order_) obj.push_back({std::to_string(id), Value(ids_.at(id))});

        SObject result;
        result.set("lines", std::move(lines));
        result.set("ids", std::move(ids));
        return result;
    }

private:
    // The property list is asked for at dump time and each reader runs as its turn comes. An
    // exception from properties() itself is not caught here: it goes to the enclosing property's
    // handler, if there is one, or else ends the dump.
    void dump_properties(const DumpNode& node, int inner, const std::string& head) {
        if (!node.properties) return;
        std::vector<DumpProperty> props = node.properties();
        // The test for an empty name must come first, as front() on an empty string is undefined;
        // unnamed properties are kept.
        std::erase_if(props, [](const DumpProperty& p) { return !p.name.empty() && p.name.front() == '_'; });
        std::stable_sort(props.begin(), props.end(),
                         [](const DumpProperty& a, const DumpProperty& b) { return a.name < b.name; });
        for (const auto& prop : props) {
            try {
                // A property without a reader takes the same path as one that fails. For argument
                // 0 and a property size, the handler writes "0:?size?", using the object's own
                // head rather than a member's indent. Exceptions not derived from std::exception
                // pass through.
                if (!prop.read) throw std::runtime_error("property without reader");
                recurse(inner, prop.name, prop.read());
            } catch (const std::exception&) {
                // Lines already written for it stay; the property is marked unreadable.
                lines_.push_back(head + ":?" + prop.name + "?");
            }
        }
    }

    std::vector<std::string> lines_;
    std::unordered_map<std::uintptr_t, std::size_t> ids_;
    std::vector<std::uintptr_t> id_order_;
};

// Takes the strings out of the result by moving them, which is why it accepts only an expiring
// object.
std::vector<std::string> lines_of(SObject&& result) {
    auto& arr = result.get("lines").get_ref<Value::array_t&>();
    std::vector<std::string> out;
    out.reserve(arr.size());
    for (auto& l : arr) out.push_back(std::move(l.get_ref<std::string&>()));
    return out;
}

std::string joined(const std::vector<std::string>& lines, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += lines[i];
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Nodes

DumpRef DumpNode::make_scalar(Value v) {
    // Structured and binary values are refused because the dump would print them in one line,
    // bypassing the limits and back references.
    if (!is_scalar_value(v)) throw std::invalid_argument("DumpNode::make_scalar: not a scalar value");
    auto n = std::make_shared<DumpNode>();
    n->kind = Kind::scalar;
    n->scalar = std::move(v);
    return n;
}

DumpRef DumpNode::make_callable(std::optional<std::string> name) {
    auto n = std::make_shared<DumpNode>();
    n->kind = Kind::callable;
    n->callable_name = std::move(name);
    return n;
}

// Members may also be added after creation, as from_value does; that is how a node can come to
// contain itself.
DumpRef DumpNode::make_map(std::vector<std::pair<Value, DumpRef>> entries) {
    auto n = std::make_shared<DumpNode>();
    n->kind = Kind::map;
    n->entries = std::move(entries);
    return n;
}

DumpRef DumpNode::make_list(std::vector<DumpRef> items) {
    auto n = std::make_shared<DumpNode>();
    n->kind = Kind::list;
    n->items = std::move(items);
    return n;
}

DumpRef DumpNode::make_tuple(std::vector<DumpRef> items) {
    auto n = std::make_shared<DumpNode>();
    n->kind = Kind::tuple;
    n->items = std::move(items);
    return n;
}

DumpRef DumpNode::make_record(std::string class_name, std::vector<std::pair<std::string, DumpRef>> attributes) {
    auto n = std::make_shared<DumpNode>();
    n->kind = Kind::record;
    n->class_name = std::move(class_name);
    // Going through set_attribute settles repeated names: a, b, a keeps two attributes, with a in
    // first place holding the last value.
    for (auto& [name, value] : attributes) n->set_attribute(name, std::move(value));
    return n;
}

DumpRef DumpNode::make_object(std::string class_name, std::function<std::vector<DumpProperty>()> properties) {
    auto n = std::make_shared<DumpNode>();
    n->kind = Kind::object;
    n->class_name = std::move(class_name);
    n->properties = std::move(properties);
    return n;
}

void DumpNode::set_attribute(const std::string& name, DumpRef value) {
    for (auto& attr : attributes) {
        if (attr.first == name) {
            attr.second = std::move(value);
            return;
        }
    }
    attributes.emplace_back(name, std::move(value));
}

// Nodes that refer to each other in a circle keep one another alive through their shared pointers;
// clearing one of them breaks the circle. The properties function is dropped too, as it may hold
// references of its own.
void DumpNode::clear_members() {
    entries.clear();
    items.clear();
    attributes.clear();
    properties = nullptr;
}

// Identity is the node's address, so two nodes with equal content are distinct, while one node
// reached by two paths is a repeat.
std::uintptr_t dump_identity(const DumpNode& node) { return reinterpret_cast<std::uintptr_t>(&node); }

// ---------------------------------------------------------------------------------------
// Conversion

DumpRef DumpConverter::from_value(const Value& v, std::size_t depth) {
    if (v.is_discarded()) return DumpNode::make_scalar(Value());
    if (is_scalar_value(v)) return DumpNode::make_scalar(v);

    // Lookup is by address, not content: converting the same value object twice yields the same
    // node, which the dump then shows as a reference. Source values must therefore stay in place
    // and unchanged while the converter is in use. The second number keeps a value apart from a
    // record at the same address.
    const std::pair<const void*, int> key{&v, 0};
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;

    DumpRef node;
    // Past this depth the dump writes a stop text without looking at members, so the node is left
    // empty and the recursion ends.
    const bool open = depth < UNSEEN_DEPTH;
    if (v.is_object()) {
        node = DumpNode::make_map();
        if (open) {
            node->entries.reserve(v.size());
            for (const auto& [k, member] : v.items())
                node->entries.emplace_back(Value(k), from_value(member, depth + 1));
        }
    } else if (v.is_array()) {
        node = DumpNode::make_list();
        if (open) {
            node->items.reserve(v.size());
            for (const auto& member : v) node->items.push_back(from_value(member, depth + 1));
        }
    } else {  // binary: a byte string, shown as the sequence of its byte values
        node = DumpNode::make_tuple();
        if (open) {
            for (auto b : v.get_binary()) node->items.push_back(DumpNode::make_scalar(Value(b)));
        }
    }
    // Nodes left empty are not remembered; otherwise the same value met again nearer the top would
    // appear without its members.
    if (open) seen_.emplace(key, node);
    return node;
}

DumpRef DumpConverter::from_record(const SObject& o, std::size_t depth) {
    const std::pair<const void*, int> key{&o, 1};
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;

    DumpRef node = DumpNode::make_record(o.class_name());
    if (depth < UNSEEN_DEPTH) {
        // Attributes are appended directly, without the search for an existing name that
        // set_attribute makes for each one.
        for (const auto& [name, member] : o.fields().items())
            node->attributes.emplace_back(name, from_value(member, depth + 1));
        seen_.emplace(key, node);
    }
    return node;
}

// ---------------------------------------------------------------------------------------
// Entry points

SObject generate_dump_lines(const std::vector<DumpRef>& values) {
    // One builder serves all arguments, so a later argument can refer back to a line of an earlier
    // one. The arguments are labelled by position from 0.
    Builder builder;
    for (std::size_t i = 0; i < values.size(); ++i) builder.recurse(0, std::to_string(i), values[i]);
    return builder.finish();
}

std::vector<std::string> lines_dump(const std::vector<DumpRef>& values) {
    return lines_of(generate_dump_lines(values));
}

std::string s_dump(const std::vector<DumpRef>& values) { return joined(lines_dump(values), "\n"); }

std::string htm_dump(const std::vector<DumpRef>& values) { return joined(lines_dump(values), "<br>"); }

void zdump(const std::vector<DumpRef>& values) {
    const auto lines = lines_dump(values);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        char pos[32];
        // The number counts from 0 and is the same index that "====> line=" quotes, so a reference
        // can be looked up in this listing.
        std::snprintf(pos, sizeof pos, "%5zu", i);
        console_line(std::string(pos) + "  " + lines[i]);
    }
}

void sp_dump(const std::vector<DumpRef>& values) {
    std::string line;
    // The separator follows the last line too: lines a and b give "a - b - ".
    for (const auto& l : lines_dump(values)) line += l + " - ";
    console_line(line);
}

}  // namespace mv
