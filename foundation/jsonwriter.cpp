/*
 * Writes a Value as ASCII-only JSON by recursive descent: a switch on the value's type appends
 * scalars at once, while lists and maps call back into it one level deeper. Everything gathers in
 * one buffer. json_dumps returns that buffer whole; json_dump empties it into the sink whenever a
 * new value finds it at or past a threshold, then once more at the end. Keys, string values and
 * the stand-alone quoting functions share one escaping routine, so their escapes agree.
 */
#include "foundation/jsonwriter.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "foundation/corelib.h"
#include "foundation/utf8.h"

namespace mv {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Only the low 16 bits reach the four digits, so a code point above 0xFFFF must be split before it
// comes here.
void put_u16(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

void put_code_point(std::string& out, std::uint32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        put_u16(out, 0xD800 + (cp >> 10));
        put_u16(out, 0xDC00 + (cp & 0x3FF));
    } else {
        put_u16(out, cp);
    }
}

// Printable ASCII other than the quote and the backslash goes out as it is.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void put_quoted(std::string& out, const std::string& s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
        out.append(s, i, run - i);
        i = run;
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default: put_u16(out, c);
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {
            // Stepping over one byte, not the rest, lets decoding start again at the next one, so
            // a valid character after a stray byte survives.
            put_u16(out, 0xFFFD);
            ++i;
        } else {
            put_code_point(out, cp);
            i += len;
        }
    }
    out += '"';
}

void put_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
    } else {
        out += text_form(Value(d));
    }
}

class Writer {
public:
    Writer(std::optional<int> indent, const JsonSink* sink) : indent_(indent), sink_(sink) {
        if (sink_) out.reserve(FLUSH_AT + 4096);
    }

    void put(const Value& v, int depth) {
        // Checked before a value, never inside one string, so a string is not split across pieces
        // and a very long one makes its piece larger than the threshold.
        if (sink_ && out.size() >= FLUSH_AT) flush();
        switch (v.type()) {
            case Value::value_t::null: out += "null"; break;
            case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
            case Value::value_t::number_integer: put_whole(v.get<std::int64_t>()); break;
            case Value::value_t::number_unsigned: put_whole(v.get<std::uint64_t>()); break;
            case Value::value_t::number_float: put_float(out, v.get<double>()); break;
            case Value::value_t::string: put_quoted(out, v.get_ref<const std::string&>()); break;
            case Value::value_t::array: put_array(v, depth); break;
            case Value::value_t::object: put_object(v, depth); break;
            default: throw JsonWriteError("value without a JSON form: " + std::string(v.type_name()));
        }
    }

    // Hands what is buffered to the sink.
    void flush() {
        if (!sink_ || out.empty()) return;
        (*sink_)(out);
        out.clear();
    }

    std::string out;

private:
    static constexpr std::size_t FLUSH_AT = 64 * 1024;

    template <class N>
    void put_whole(N n) {
        // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters,
        // so the conversion cannot run out of room and its error code is not read.
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, n);
        out.append(buf, res.ptr);
    }

    void open_item(bool first, int depth) {
        if (indent_) {
            if (!first) out += ',';
            out += '\n';
            out.append(static_cast<std::size_t>(*indent_) * static_cast<std::size_t>(depth), ' ');
        } else if (!first) {
            out += ", ";
        }
    }
    // `depth` is the container's own, one less than its items': with indent 2, [[1]] closes the
    // inner list after two blanks and the outer after none.
    void close_container(int depth, char closer) {
        if (indent_) {
            out += '\n';
            out.append(static_cast<std::size_t>(*indent_) * static_cast<std::size_t>(depth), ' ');
        }
        out += closer;
    }

    void put_array(const Value& v, int depth) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            open_item(first, depth + 1);
            first = false;
            put(item, depth + 1);
        }
        close_container(depth, ']');
    }

    void put_object(const Value& v, int depth) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            open_item(first, depth + 1);
            first = false;
            put_quoted(out, it.key());
            out += ": ";
            put(it.value(), depth + 1);
        }
        close_container(depth, '}');
    }

    std::optional<int> indent_;
    // Borrowed: the sink must outlive the writer. Null makes flush do nothing, and the whole text
    // stays in `out`.
    const JsonSink* sink_;
};

}  // namespace

std::string json_dumps(const Value& v, std::optional<int> indent) {
    // Zero still breaks lines, without blanks; a negative width would turn into a huge count when
    // cast to size_t.
    if (indent && *indent < 0) indent = 0;
    Writer w(indent, nullptr);
    w.put(v, 0);
    return std::move(w.out);
}

void json_dump(const Value& v, std::optional<int> indent, const JsonSink& sink) {
    if (indent && *indent < 0) indent = 0;
    Writer w(indent, &sink);
    w.put(v, 0);
    // Sends what is left since the last flush; a small document reaches the sink only here, in one
    // piece.
    w.flush();
}

std::string json_quote(const std::string& text) {
    std::string out;
    put_quoted(out, text);
    return out;
}

void json_quote_append(std::string& out, const std::string& text) { put_quoted(out, text); }

}  // namespace mv
