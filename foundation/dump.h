#pragma once
// Structural dump: any number of values as numbered, indented text lines, for the
// diagnostic pages and the console.
//
// The dump works on a graph of DumpNode objects held by shared_ptr. Unlike Value, a node
// has identity (its address), so a value that is shared or contains itself is written
// once and pointed back to afterwards. Values, SObject records and nodes can be mixed
// freely in the arguments of the entry points; see dump_args below.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/singletons.h"
#include "foundation/value.h"

namespace mv {

struct DumpNode;
using DumpRef = std::shared_ptr<DumpNode>;

// A readable named property of an "other object". `read` may throw: the dump then shows
// the property as unreadable and goes on.
struct DumpProperty {
    std::string name;
    std::function<DumpRef()> read;
};

struct DumpNode {
    enum class Kind { scalar, callable, map, list, tuple, record, object };

    Kind kind = Kind::scalar;
    // scalar: a null, boolean, number or text
    Value scalar;
    // callable: its name, std::nullopt when it cannot be read
    std::optional<std::string> callable_name;
    // record and object: the class name shown in the header line
    std::string class_name;
    // map: entries in the map's own order; keys are texts or numbers
    std::vector<std::pair<Value, DumpRef>> entries;
    // list and tuple (fixed sequence)
    std::vector<DumpRef> items;
    // record: attributes in the order in which they were first set
    std::vector<std::pair<std::string, DumpRef>> attributes;
    // object: lists its readable properties; may throw (an error for the dump's caller)
    std::function<std::vector<DumpProperty>()> properties;

    // Builders. make_scalar throws std::invalid_argument for a map or list Value.
    static DumpRef make_scalar(Value v);
    static DumpRef make_callable(std::optional<std::string> name);
    static DumpRef make_map(std::vector<std::pair<Value, DumpRef>> entries = {});
    static DumpRef make_list(std::vector<DumpRef> items = {});
    static DumpRef make_tuple(std::vector<DumpRef> items = {});
    static DumpRef make_record(std::string class_name, std::vector<std::pair<std::string, DumpRef>> attributes = {});
    static DumpRef make_object(std::string class_name, std::function<std::vector<DumpProperty>()> properties);

    // Sets a record attribute: a new one goes last, an existing one keeps its place.
    void set_attribute(const std::string& name, DumpRef value);
    // Drops every member, which also breaks any cycle through this node.
    void clear_members();
};

// The identity the dump records for a node (its address); the key of `ids`.
std::uintptr_t dump_identity(const DumpNode& node);

// Turns arguments into nodes. Each map or list inside a Value becomes its own node
// (maps -> map nodes, arrays -> list nodes, binary -> a fixed sequence of its bytes); an SObject becomes a record node
// of its class_name() with its fields in order. One converter remembers what it converted by address, so the same Value
// or record given twice yields the same node; keep a converter only while the values it converted live. Nesting below
// what the dump can show is not converted.
class DumpConverter {
public:
    DumpRef operator()(const Value& v) { return from_value(v, 0); }
    DumpRef operator()(const SObject& o) { return from_record(o, 0); }
    DumpRef operator()(const DumpRef& node) { return node; }

    template <class T>
    DumpRef operator()(const std::shared_ptr<T>& p) {
        static_assert(std::is_base_of_v<SObject, T>, "shared_ptr arguments must hold a DumpNode or an SObject");
        if (!p) return DumpNode::make_scalar(Value());
        return from_record(*p, 0);
    }

    // Anything a Value can be made from (numbers, texts, bools, nullptr...).
    template <class T>
    requires(!std::is_base_of_v<SObject, T> && !std::is_same_v<T, Value> &&
             std::is_constructible_v<Value, const T&>) DumpRef
    operator()(const T& v) {
        // A converter of its own: the temporary's addresses are reused once it is gone.
        return DumpConverter{}.from_value(Value(v), 0);
    }

private:
    DumpRef from_value(const Value& v, std::size_t depth);
    DumpRef from_record(const SObject& o, std::size_t depth);

    std::map<std::pair<const void*, int>, DumpRef> seen_;
};

// Converts the arguments of one call with one converter (identity kept across them).
template <class... A>
std::vector<DumpRef> dump_args(const A&... values) {
    DumpConverter convert;
    std::vector<DumpRef> out;
    out.reserve(sizeof...(A));
    (out.push_back(convert(values)), ...);
    return out;
}

// Builds the dump: an SObject with the fields "lines" (list of texts, in output order)
// and "ids" (map from a node's identity, in decimal, to the position of its header line).
// Errors other than an unreadable callable name or object property reach the caller.
SObject generate_dump_lines(const std::vector<DumpRef>& values);
// The dump lines.
std::vector<std::string> lines_dump(const std::vector<DumpRef>& values);
// The lines joined by "\n" (none after the last).
std::string s_dump(const std::vector<DumpRef>& values);
// The lines joined by "<br>", unescaped.
std::string htm_dump(const std::vector<DumpRef>& values);
// One console line per dump line: its position right-aligned in 5 characters, two blanks, the line.
void zdump(const std::vector<DumpRef>& values);
// All dump lines on one console line, each followed by " - ".
void sp_dump(const std::vector<DumpRef>& values);

// The same entry points on values of any supported kind (see DumpConverter).
// To dump a std::vector<DumpRef> as one list value, wrap it with DumpNode::make_list.
template <class... A>
SObject generate_dump_lines(const A&... values) {
    return generate_dump_lines(dump_args(values...));
}
template <class... A>
std::vector<std::string> lines_dump(const A&... values) {
    return lines_dump(dump_args(values...));
}
template <class... A>
std::string s_dump(const A&... values) {
    return s_dump(dump_args(values...));
}
template <class... A>
std::string htm_dump(const A&... values) {
    return htm_dump(dump_args(values...));
}
template <class... A>
void zdump(const A&... values) {
    zdump(dump_args(values...));
}
template <class... A>
void sp_dump(const A&... values) {
    sp_dump(dump_args(values...));
}

}  // namespace mv
