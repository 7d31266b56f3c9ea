/*
 * Reads an event file written in YAML, reports its mistakes, and serves it as a snapshot whose map
 * no longer changes once stored. Text goes from read_text_file through as_utf8 and
 * parse_event_yaml, whose ValueBuilder turns parser events into a Value plus the lines of its
 * keys; key_slips then compares these with the table of known keys. load_event_info merges the
 * result over the current event and stores it, while read_event_file prepares a candidate that
 * serve_event_file installs. Tournament lines are worked out on first use and cached in the
 * snapshot. Getters load the current snapshot afresh, so two calls in a row may see two events.
 */
#include "eventdb/eventfile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "eventdb/pathlayer.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/filekit.h"
#include "foundation/guardedptr.h"
#include "foundation/nearname.h"
#include "foundation/runlog.h"
#include "foundation/textkit.h"
#include "foundation/utf8.h"

namespace mv {
namespace {

namespace fs = std::filesystem;

// Stands in for the file path in sys.file after a load that failed, so get_loaded_event_filename
// can return this text instead of a path.
constexpr std::string_view NO_EVENT = "<no event>";
// Shown as the model in messages about bad lines. compute_tournois would read it as identifier
// Pontarlier, pairing file 66363-ECP-Open.zedu, no_homolog 66363, password X and flag 1.
constexpr std::string_view SAMPLE_LINE = "Pontarlier;66363-ECP-Open.zedu;66363;X;1";

// ---------------------------------------------------------------------------------------
// YAML 1.1 plain scalars: null, booleans, integers (binary, octal, hex, sexagesimal) and
// floats; everything else is text.

bool is_bool_text(std::string_view s) {
    // The words are matched with their exact case: "yes", "Yes" and "YES" are booleans, while
    // "yEs" stays text. The single letters y and n are not in the list, so they stay text too.
    static const char* const words[] = {"yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
                                        "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
    return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return s == w; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the characters of `s` from the front.
struct Scan {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i == s.size(); }
    // The NUL given at the end lets callers compare the next character without testing for the end
    // first.
    char peek() const { return done() ? '\0' : s[i]; }
    bool eat(char c) {
        // Without the done() test, eat('\0') would match the NUL that peek() gives at the end and
        // move i past the text, after which done() could no longer become true.
        if (peek() != c || done()) return false;
        ++i;
        return true;
    }
    template <class P>
    std::size_t run(P pred) {
        std::size_t start = i;
        while (!done() && pred(s[i])) ++i;
        // The count may be 0, and callers use it to tell "no digits here" from a match.
        return i - start;
    }
    bool eat_sign() { return eat('-') || eat('+'); }
    std::string_view rest() const { return s.substr(i); }
};

bool digit_or_sep(char c) { return is_digit(c) || c == '_'; }

// (":" [0-5]?[0-9])+
bool sexagesimal_tail(Scan& sc) {
    int parts = 0;
    while (sc.eat(':')) {
        std::size_t start = sc.i;
        std::size_t n = sc.run(is_digit);
        // Two digits must start with 0 to 5, so "1:30" passes and "1:75" does not; a single digit
        // passes whatever it is. Three digits after a colon fail as well.
        if (!(n == 1 || (n == 2 && sc.s[start] <= '5'))) return false;
        ++parts;
    }
    return parts > 0;
}

// [eE][-+][0-9]+, when present.
bool optional_exponent(Scan& sc) {
    // An absent exponent is a success. Once the e is eaten, a sign and at least one digit must
    // follow: "1.0e+5" is a float, but "1.0e5" is left as text.
    if (!sc.eat('e') && !sc.eat('E')) return true;
    return sc.eat_sign() && sc.run(is_digit) > 0;
}

bool is_int_text(std::string_view s) {
    Scan sc{s};
    // One leading sign is allowed before each integer form, so "-0x10" is an integer too and
    // make_int gives -16 for it.
    sc.eat_sign();
    std::string_view r = sc.rest();
    if (r.empty()) return false;
    auto all = [](std::string_view t, auto pred) { return std::all_of(t.begin(), t.end(), pred); };
    if (r.starts_with("0b"))
        return r.size() > 2 && all(r.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (r.starts_with("0x"))
        return r.size() > 2 &&
               all(r.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; });
    if (r == "0") return true;
    // A leading 0 means octal: "017" is an integer worth 15. "08" fails here because 8 is no octal
    // digit, and since is_float_text refuses it as well, it stays text with its zero.
    if (r[0] == '0') return all(r.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    if (r[0] < '1' || r[0] > '9') return false;
    // Decimal digits may be followed by base 60 parts. A value written 12:30 without quotes is
    // therefore an integer, 12 * 60 + 30 = 750; quotes are needed to keep it as text.
    sc.run(digit_or_sep);
    if (sc.done()) return true;
    return sexagesimal_tail(sc) && sc.done();
}

bool is_float_text(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    Scan sc{s};
    bool sign = sc.eat_sign();
    std::string_view r = sc.rest();
    if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
    if (r.empty()) return false;
    if (r[0] == '.') {
        // A signed number must have a digit before its point: ".5" is a float and "-.5" is text.
        // Signed infinity was already accepted above.
        if (sign) return false;
        sc.eat('.');
        return sc.run(digit_or_sep) > 0 && optional_exponent(sc) && sc.done();
    }
    if (!is_digit(r[0])) return false;
    sc.run(digit_or_sep);
    // A base 60 float needs the point after its last part: "1:30.5" matches here, whereas "1:30"
    // without a point was taken as an integer earlier by resolve_plain.
    if (sc.peek() == ':') {
        if (!sexagesimal_tail(sc) || !sc.eat('.')) return false;
        sc.run(digit_or_sep);
        return sc.done();
    }
    // The point is required, so plain digits are no float and "1e+5" stays text.
    if (!sc.eat('.')) return false;
    sc.run(digit_or_sep);
    return optional_exponent(sc) && sc.done();
}

// The empty text counts as null, which is why a quoted empty text must not come through
// resolve_plain: resolve_scalar returns it as text by its "!" tag.
bool is_null_text(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Splits off the sign and drops the digit separators.
std::string unsigned_digits(const std::string& text, bool& negative) {
    // Separators go first, so the sign test looks at the first character that counts. For "-1_000"
    // the result is "1000" with negative set to true.
    std::string s;
    std::copy_if(text.begin(), text.end(), std::back_inserter(s), [](char c) { return c != '_'; });
    negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
    return s;
}

// Expects a text that is_int_text accepted: digits are converted without checking that they belong
// to the base. The base is chosen from the prefix in the same order as there, then the sign is
// applied to an unsigned magnitude.
Value make_int(const std::string& text) {
    bool negative = false;
    std::string s = unsigned_digits(text, negative);
    auto out_of_range = [&] { return std::runtime_error("integer out of range '" + text + "'"); };
    // Adds the digits of one part to `total` in the given base.
    auto read_digits = [&](std::string_view digits, unsigned base, std::uint64_t total) {
        // is_int_text lets "0x_" through, since a separator counts among the characters it allows.
        // With the separator dropped no digit is left, and the text is refused here.
        if (digits.empty()) throw std::runtime_error("invalid integer '" + text + "'");
        for (char c : digits) {
            unsigned d =
                is_digit(c) ? unsigned(c - '0') : unsigned(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
            // Both steps are checked because either can pass 64 bits. The largest magnitude that
            // gets through is 18446744073709551615; one more fails in the addition.
            if (__builtin_mul_overflow(total, std::uint64_t{base}, &total) ||
                __builtin_add_overflow(total, std::uint64_t{d}, &total))
                throw out_of_range();
        }
        return total;
    };
    std::uint64_t magnitude = 0;
    if (s == "0") {
    } else if (s.starts_with("0b")) {
        magnitude = read_digits(std::string_view(s).substr(2), 2, 0);
    } else if (s.starts_with("0x")) {
        magnitude = read_digits(std::string_view(s).substr(2), 16, 0);
    } else if (s[0] == '0') {
        // The leading 0 is read along with the other digits and adds nothing: "017" gives 0, then
        // 1, then 1 * 8 + 7 = 15.
        magnitude = read_digits(s, 8, 0);
    } else if (s.find(':') != std::string::npos) {
        std::stringstream parts(s);
        std::string part;
        while (std::getline(parts, part, ':')) {
            std::uint64_t shifted = 0;
            // Each part moves the earlier ones up by a factor of 60. For "1:30" the first pass
            // gives 1, the second shifts it to 60 and adds 30, which makes 90.
            if (__builtin_mul_overflow(magnitude, std::uint64_t{60}, &shifted)) throw out_of_range();
            magnitude = read_digits(part, 10, 0);
            if (__builtin_add_overflow(magnitude, shifted, &magnitude)) throw out_of_range();
        }
    } else {
        magnitude = read_digits(s, 10, 0);
    }
    const auto max_signed = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive one. The lowest value is
        // returned directly, because its magnitude does not fit in a signed 64-bit integer and
        // could not be cast and then negated.
        if (magnitude > max_signed + 1) throw out_of_range();
        if (magnitude == max_signed + 1) return Value(std::numeric_limits<std::int64_t>::min());
        return Value(-static_cast<std::int64_t>(magnitude));
    }
    // Positive values are stored signed when they fit, and unsigned from 9223372036854775808
    // upward. Negative ones have no such extension and throw instead.
    if (magnitude <= max_signed) return Value(static_cast<std::int64_t>(magnitude));
    return Value(magnitude);
}

// The whole of `s` must be consumed and the result must be in range, otherwise it throws. `s` may
// be one part of a base 60 number, so `text` carries the full original for the message.
double parse_double(const std::string& s, const std::string& text) {
    double d = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, d);
    if (ec != std::errc() || ptr != end) throw std::runtime_error("invalid float '" + text + "'");
    return d;
}

Value make_float(const std::string& text) {
    bool negative = false;
    std::string s = unsigned_digits(text, negative);
    // Lower case brings the spellings of .inf and .nan, and the exponent letter, down to one form
    // each before the comparisons.
    s = ascii_lower(s);
    double d = 0;
    if (s == ".inf") {
        d = std::numeric_limits<double>::infinity();
    } else if (s == ".nan") {
        d = std::numeric_limits<double>::quiet_NaN();
    } else if (s.find(':') != std::string::npos) {
        // Works like the base 60 integers, except that a part may hold a fraction: "1:30.5" gives
        // 1, then 1 * 60 + 30.5 = 90.5.
        std::stringstream parts(s);
        std::string part;
        while (std::getline(parts, part, ':')) d = d * 60 + parse_double(part, text);
    } else {
        d = parse_double(s, text);
    }
    return Value(negative ? -d : d);
}

Value make_bool(const std::string& text) {
    char c = text.empty() ? '\0' : char(std::tolower(static_cast<unsigned char>(text[0])));
    // Relies on is_bool_text having matched, so a few characters settle it: y and t mean true, n
    // and f mean false, and the two words in o differ by length, "on" having two letters and "off"
    // three.
    bool yes = c == 'y' || c == 't' || (c == 'o' && text.size() == 2);
    return Value(yes);
}

// Decides the type of an unquoted scalar from its look alone. The tests are tried in order and
// what matches none stays text, so an odd spelling such as "08" is not an error.
Value resolve_plain(const std::string& text) {
    if (is_null_text(text)) return Value(nullptr);
    if (is_bool_text(text)) return make_bool(text);
    if (is_int_text(text)) return make_int(text);
    if (is_float_text(text)) return make_float(text);
    return Value(text);
}

constexpr std::string_view CORE_TAG = "tag:yaml.org,2002:";

std::string position(const YAML::Mark& mark) {
    // The parser's marks count lines and columns from 0, while people and editors count from 1.
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

[[noreturn]] void bad_tag(const YAML::Mark& mark, const std::string& tag) {
    // A core tag is shown in its short form, so "tag:yaml.org,2002:binary" is told as "!!binary".
    // Other tags are shown in full.
    std::string shown = tag.rfind(CORE_TAG, 0) == 0 ? "!!" + tag.substr(CORE_TAG.size()) : tag;
    throw std::runtime_error(position(mark) + ": tag " + shown + " is not plain data");
}

// The kind that a tag asks for: "" for none, else the core type name.
std::string tag_kind(const YAML::Mark& mark, const std::string& tag) {
    // The parser gives "?" to an untagged plain scalar and "!" to a quoted one. Neither asks for a
    // type, so both give an empty kind; resolve_scalar still looks at the raw tag to tell them
    // apart.
    if (tag.empty() || tag == "?" || tag == "!") return "";
    if (tag.rfind(CORE_TAG, 0) == 0) {
        std::string kind = tag.substr(CORE_TAG.size());
        static const char* const known[] = {"str", "int", "float", "bool", "null", "map", "seq"};
        for (const char* k : known)
            if (kind == k) return kind;
    }
    bad_tag(mark, tag);
}

// An explicit tag overrides the look of the text: !!str 12 stays the text "12". The text must
// still suit the tag, so !!int abc falls through to the error at the end, while !!null drops
// whatever text it has.
Value resolve_scalar(const YAML::Mark& mark, const std::string& tag, const std::string& text) {
    std::string kind = tag_kind(mark, tag);
    if (kind.empty()) return tag == "!" ? Value(text) : resolve_plain(text);
    if (kind == "str") return Value(text);
    if (kind == "null") return Value(nullptr);
    if (kind == "bool" && is_bool_text(text)) return make_bool(text);
    if (kind == "int" && is_int_text(text)) return make_int(text);
    if (kind == "float") {
        if (is_float_text(text)) return make_float(text);
        // An integer spelling is allowed under !!float, since people write !!float 3 without a
        // point. It goes through make_int, so the octal, hexadecimal and base 60 spellings keep
        // their meaning.
        if (is_int_text(text)) return Value(make_int(text).get<double>());
    }
    throw std::runtime_error(position(mark) + ": '" + text + "' cannot be read as !!" + kind);
}

// Where a key of the event file is: a section (no key) or a key of a section.
struct KeyLine {
    std::string section;
    std::optional<std::string> key;
    int line = 0;  // from 1
};

// Builds the plain value of one YAML document from the parser's events.
//
// Aliases repeat what their anchor holds, and anchors may hold aliases: a few hundred bytes
// can stand for billions of values. Every value made is counted, each copy that an anchor
// or an alias makes included, and the document is refused beyond a bound that no event
// file written by hand comes near.
class ValueBuilder : public YAML::EventHandler {
public:
    // Both bounds apply to running totals for the whole document, not to a single value. Map keys
    // count as values too, because they arrive as scalars.
    static constexpr std::size_t max_values = 100000;
    static constexpr std::size_t max_text = 8 * 1024 * 1024;  // bytes of keys and texts

    bool has_root() const { return root_.has_value(); }
    // Call it once, and only after has_root() said true: it dereferences the optional and moves
    // the value out.
    Value take_root() { return std::move(*root_); }
    // Where the keys of the top map and of the maps it holds are: each section's line and
    // each of its keys' lines.
    std::vector<KeyLine> take_key_lines() { return std::move(key_lines_); }
    // Where the last scalar of the document begins (its anchor or tag included).
    const std::optional<YAML::Mark>& last_scalar() const { return last_scalar_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // Every handler that makes a value spends before it calls add(), so a document over the
        // bounds is refused before the tree grows further.
        spend(mark, Size{1, 0});
        add(mark, Value(nullptr), Size{1, 0}, anchor, std::string());
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        // An anchor is recorded in add() when its value is complete. An alias placed inside the
        // very list or map it names finds nothing here and is refused, which rules out endless
        // nesting.
        if (it == anchors_.end()) throw std::runtime_error(position(mark) + ": unknown alias");
        const Value& v = it->second.value;
        // An alias can serve as a map key when it stands for a single value. The anchor did not
        // keep the written text, so a number or boolean key is rebuilt from its value; a list or
        // map leaves `key` unset and add() refuses it as a key.
        std::optional<std::string> key;
        if (v.is_string())
            key = v.get<std::string>();
        else if (v.is_null())
            key = std::string();
        else if (v.is_primitive())
            key = text_form(v);
        // The full size is charged at each use. An anchored list [1, 2] has size 3, the list and
        // its two items, so ten aliases to it add 30 values. The anchor passed on is 0, so the
        // copy is not recorded again.
        spend(mark, it->second.size);
        add(mark, v, it->second.size, 0, key);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        // Kept for check_last_quote_closes, which needs to know where the final scalar starts once
        // parsing is over.
        last_scalar_ = mark;
        spend(mark, Size{1, value.size()});
        // The written text goes along as the possible key. A key written 1 or yes keeps exactly
        // that spelling, even though the same scalar as a value becomes a number or a boolean.
        add(mark, resolve_scalar(mark, tag, value), Size{1, value.size()}, anchor, value);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, tag, anchor, false);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, tag, anchor, true);
    }
    void OnMapEnd() override { close(); }

private:
    // Values and text bytes of one value, all it holds included.
    struct Size {
        std::size_t values = 0;
        std::size_t text = 0;
    };
    struct Frame {
        Value value;
        bool is_map;
        // True between a key and its value, when the next value added to this map belongs to
        // `key`.
        bool have_key;
        std::string key;
        YAML::anchor_t anchor;
        YAML::Mark mark;
        // Starts at one for the container itself and grows as children are added, so that close()
        // can hand the parent, or an anchor, the cost of the whole subtree.
        Size size;
    };
    struct Anchored {
        Value value;
        Size size;
    };

    // Counts a value about to be made (or copied); throws past the bounds.
    void spend(const YAML::Mark& mark, Size size) {
        // The totals only go up. Adding before testing cannot wrap for a copied subtree, because
        // its own size was already held under the same bounds when it was first built.
        made_.values += size.values;
        made_.text += size.text;
        if (made_.values > max_values || made_.text > max_text)
            throw std::runtime_error(position(mark) + ": the document expands beyond " + std::to_string(max_values) +
                                     " values or " + std::to_string(max_text) +
                                     " bytes of text (aliases counted at each use)");
    }

    // A sequence or a map begins (its tag, when any, must agree).
    void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, bool is_map) {
        const std::string kind = tag_kind(mark, tag);
        // !!map on a list, !!seq on a map, or a scalar tag such as !!str on either one is refused
        // as not plain data.
        if (!kind.empty() && kind != (is_map ? "map" : "seq")) bad_tag(mark, tag);
        spend(mark, Size{1, 0});
        stack_.push_back(Frame{is_map ? Value::object() : Value::array(), is_map, false, {}, anchor, mark, Size{1, 0}});
    }

    void close() {
        // The frame must leave the stack before add() runs: add() puts the value into whatever is
        // on top, which has to be the parent and not the container being closed. Its opening mark
        // is used, so errors point to where it began.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        add(f.mark, std::move(f.value), f.size, f.anchor, std::nullopt);
    }

    // `v` is already counted; `size` is what it holds. `key_text`: the written text of a
    // scalar, usable as a map key.
    void add(const YAML::Mark& mark, Value v, Size size, YAML::anchor_t anchor,
             const std::optional<std::string>& key_text) {
        if (anchor != 0) {  // the anchor keeps a copy
            // The copy kept for the anchor is charged on top of the value itself. An anchored list
            // of two items thus costs 6 values, 3 to build and 3 to keep, before any alias uses
            // it.
            spend(mark, size);
            anchors_[anchor] = Anchored{v, size};
        }
        // With no open container the value is the document itself, and there is no parent whose
        // size should grow.
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        Frame& top = stack_.back();
        top.size.values += size.values;
        top.size.text += size.text;
        if (!top.is_map) {
            top.value.push_back(std::move(v));
        } else if (!top.have_key) {
            // A list or map arrives from close() without key text, so one used as a map key ends
            // here.
            if (!key_text) throw std::runtime_error(position(mark) + ": a map key must be a single value");
            top.key = *key_text;
            top.have_key = true;
            // Depth 1 means a key of the top map, which is a section; depth 2 under a pending
            // section key means a key of that section. Deeper keys are not noted, as the known
            // keys go no deeper than this.
            if (stack_.size() == 1) {
                key_lines_.push_back(KeyLine{top.key, std::nullopt, mark.line + 1});
            } else if (stack_.size() == 2 && stack_[0].is_map && stack_[0].have_key) {
                key_lines_.push_back(KeyLine{stack_[0].key, top.key, mark.line + 1});
            }
        } else {
            top.value[top.key] = std::move(v);  // a repeated key keeps its first place
            top.have_key = false;
        }
    }

    std::vector<Frame> stack_;
    std::map<YAML::anchor_t, Anchored> anchors_;
    std::optional<Value> root_;
    Size made_;
    std::optional<YAML::Mark> last_scalar_;
    std::vector<KeyLine> key_lines_;
};

// The YAML reader takes a quoted text that is still open at the end of the file (when a
// line break ends the file) as closed there, swallowing every line after the quote. Such
// a text can only be the document's last scalar: its quote must close.
void check_last_quote_closes(std::string_view text, const YAML::Mark& mark) {
    // The mark's offset is used as an index into `text`, so this must be the same text that was
    // given to the parser.
    std::size_t i = static_cast<std::size_t>(mark.pos);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < text.size()) {  // the anchor and tag before the text
        if (text[i] == '&' || text[i] == '!') {
            while (i < text.size() && !blank(text[i])) ++i;
        } else if (blank(text[i])) {
            ++i;
        } else {
            break;
        }
    }
    // A plain or block scalar has no quote to close, so there is nothing to check.
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return;
    const char quote = text[i];
    for (++i; i < text.size(); ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            // In double quotes the first quote not skipped by a backslash closes the text. In
            // single quotes a pair stands for one quote: in 'it''s' the pair in the middle is
            // stepped over and the last quote closes.
            if (quote == '"' || i + 1 >= text.size() || text[i + 1] != '\'') return;
            ++i;  // '' stands for one quote
        }
    }
    throw std::runtime_error(position(mark) + ": quoted text not closed before the end of the file");
}

// Throws at the first byte that does not begin a valid sequence, giving its offset from 0. It
// checks the whole text before the parser sees any of it.
void check_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The top bits of the first byte give the length of the sequence. A continuation byte
        // standing first, or a byte from 0xF8 up, gives 0 and fails.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len != 0 && i + len <= s.size();
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            // Refuses characters spelled with more bytes than needed, the surrogate range, and
            // code points beyond 0x10FFFF. For example, the bytes C0 80 decode to 0, which is
            // below the 0x80 that a two-byte form must reach.
            static const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min_for_len[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) throw std::runtime_error("invalid UTF-8 byte at position " + std::to_string(i));
        i += len;
    }
}

std::string read_text_file(const std::string& path) {
    // A drive path names a file of another system; relative to here it would be another file.
    if (pathlayer::has_drive(path)) throw std::runtime_error("No such file or directory: '" + path + "'");
    std::error_code ec;
    // Tested before opening because on Linux a directory can be opened for reading and fail only
    // at the first read, which would hide the real cause.
    if (fs::is_directory(path, ec)) throw std::runtime_error("Is a directory: '" + path + "'");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("read error: '" + path + "'");
    // A UTF-8 byte order mark is dropped, so that it does not become part of the first key.
    if (data.rfind("\xEF\xBB\xBF", 0) == 0) data.erase(0, 3);
    return data;
}

// A text that is not UTF-8 is read as a Windows editor writes it (Windows-1252): where its
// first such byte is, and the text in UTF-8.
std::optional<std::pair<std::size_t, std::size_t>> as_utf8(std::string& text) {
    const std::size_t bad = utf8_error_at(text);
    if (bad == std::string::npos) return std::nullopt;
    // The place must be worked out before the text is replaced: `bad` is an offset into the
    // original bytes, and the conversion can lengthen what comes before or after it.
    const auto place = line_and_column(text, bad);
    text = windows1252_to_utf8(text);
    return place;
}

// Where a quoted text opened on a line before `stop` does not close on its line: the likely
// mistake when the reader stops further on (a quote left open swallows the lines after it).
// Plain texts, comments and block texts are passed over; an escape or a doubled single quote
// does not close.
std::optional<YAML::Mark> quote_left_open_before(std::string_view text, const YAML::Mark& stop) {
    int line = 0;
    // The indentation of the line that opened a block text ("|" or ">"): the lines indented
    // more are its text (npos: none open).
    std::size_t block_parent = std::string_view::npos;
    // Lines are counted from 0 like the parser's marks, and the line where the reader stopped is
    // left out. A caller can pass a very large stop.line to have the whole text looked at.
    for (std::size_t start = 0; start < text.size() && line < stop.line; ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view l = text.substr(start, end - start);
        start = end + 1;
        const std::size_t indent = std::min(l.find_first_not_of(' '), l.size());
        if (block_parent != std::string_view::npos) {
            // Blank lines belong to the block whatever their indentation. The first other line
            // indented no more than the opening line ends the block and is examined as an ordinary
            // line.
            if (indent == l.size() || indent > block_parent) continue;
            block_parent = std::string_view::npos;
        }
        {
            // Isolates what follows the last ": " or a leading "- ", without its comment, to see
            // whether it is just a block marker such as "|", ">-" or "|2".
            std::string_view value = trim(l.substr(0, l.find(" #")));
            if (const std::size_t colon = value.rfind(": "); colon != std::string_view::npos)
                value = trim(value.substr(colon + 2));
            else if (value.starts_with("- "))
                value = trim(value.substr(2));
            if (!value.empty() && (value[0] == '|' || value[0] == '>') &&
                value.find_first_not_of("|>+-0123456789") == std::string_view::npos) {
                // For "  note: |" this becomes 2, so the following lines indented by 3 or more are
                // skipped. Apostrophes in such free text would otherwise be taken for open quotes.
                block_parent = indent;
                continue;
            }
        }
        for (std::size_t i = 0; i < l.size(); ++i) {
            const char c = l[i];
            // A # starts a comment at the head of the line or after a blank; inside a word, as in
            // a#b, it is ordinary text.
            if (c == '#' && (i == 0 || l[i - 1] == ' ' || l[i - 1] == '\t')) break;
            if (c != '"' && c != '\'') continue;
            // A quote opens a text only where a value begins.
            const std::string_view before = trim(l.substr(0, i));
            const bool opens = before.empty() || before.back() == ':' || before.back() == '-' ||
                               before.back() == '[' || before.back() == '{' || before.back() == ',' ||
                               before.back() == '?';
            // A quote in the middle of a plain value is just a character. In "name: L'Open" the
            // text before it ends in L, so the rest of the line is plain and is not searched
            // further.
            if (!opens) break;
            std::size_t j = i + 1;
            bool closed = false;
            for (; j < l.size(); ++j) {
                // The backslash escapes in double quotes only; in single quotes it is an ordinary
                // character.
                if (c == '"' && l[j] == '\\') {
                    ++j;
                } else if (l[j] == c) {
                    if (c == '\'' && j + 1 < l.size() && l[j + 1] == '\'') {
                        ++j;
                        continue;
                    }
                    closed = true;
                    break;
                }
            }
            if (!closed) {
                // Only line and column are filled in, which is what position() reads. The offset
                // in the mark is not meaningful here.
                YAML::Mark mark;
                mark.line = line;
                mark.column = static_cast<int>(i);
                return mark;
            }
            // Resumes after the closing quote, so that in a line such as ["a", "b] the second item
            // is still checked and found open.
            i = j;
        }
    }
    return std::nullopt;
}

// The first tab in a line's indentation, up to the line where the reader stopped: YAML
// indents with spaces only, and the reader names the place where it gave up, further on.
std::optional<YAML::Mark> tab_in_indentation(std::string_view text, const YAML::Mark& stop) {
    int line = 0;
    // Unlike quote_left_open_before, this includes the line where the reader stopped, since the
    // tab may well be on it.
    for (std::size_t start = 0; start < text.size() && line <= stop.line; ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view l = text.substr(start, end - start);
        start = end + 1;
        const std::size_t indent = l.find_first_not_of(" \t");
        const std::string_view lead = l.substr(0, indent == std::string_view::npos ? l.size() : indent);
        // A tab on a blank line or before a comment does no harm in YAML and is not reported. Tabs
        // after the first visible character are outside `lead` and are not looked at either.
        if (const std::size_t tab = lead.find('\t'); tab != std::string_view::npos && indent != std::string_view::npos &&
                                                       l[indent] != '#') {
            YAML::Mark mark;
            mark.line = line;
            mark.column = static_cast<int>(tab);
            return mark;
        }
    }
    return std::nullopt;
}

struct ParsedEvent {
    Value content = Value::object();
    std::vector<KeyLine> keys;
};

// Turns the text into its sections and key lines, or throws a message that names the likely
// mistake. An empty text or a null document counts as an empty event, not as an error.
ParsedEvent parse_event_yaml(const std::string& text) {
    check_utf8(text);
    std::istringstream in(text);
    YAML::Parser parser(in);
    ValueBuilder builder;
    try {
        if (!parser.HandleNextDocument(builder)) return {};
        ValueBuilder extra;
        // A second document would otherwise be ignored in silence. Reading on also makes the
        // parser go through whatever follows the first document, so syntax errors there come out
        // too.
        if (parser.HandleNextDocument(extra)) throw std::runtime_error("expected a single document in the stream");
        // Runs after a parse that succeeded, because this is the case the parser does not complain
        // about. What it throws is not a YAML::Exception, so it passes the handler below
        // unchanged.
        if (builder.last_scalar()) check_last_quote_closes(text, *builder.last_scalar());
    } catch (const YAML::Exception& e) {
        // The parser's own position is often far below the real mistake. An open quote is looked
        // for first, then a tab in the indentation, and only when neither is found is the parser's
        // message given as it stands.
        if (const auto quote = quote_left_open_before(text, e.mark))
            throw std::runtime_error(position(*quote) + ": quoted text not closed on its line (the reader stopped at " +
                                     position(e.mark) + ": " + e.msg + ")");
        if (const auto tab = tab_in_indentation(text, e.mark))
            throw std::runtime_error("ligne " + std::to_string(tab->line + 1) + ", colonne " +
                                     std::to_string(tab->column + 1) +
                                     " : une tabulation; YAML ne se décale qu'avec des espaces");
        throw std::runtime_error(e.what());
    }
    Value root = builder.has_root() ? builder.take_root() : Value(nullptr);
    if (root.is_null()) return {};
    // A list or a single value at the top has no sections to look up, so it is refused here; later
    // code can count on `content` being a map.
    if (!root.is_object()) throw std::runtime_error("the event file must hold a map of sections");
    return ParsedEvent{std::move(root), builder.take_key_lines()};
}

const Value* find_section(const Value& content, std::string_view section) {
    // Gives a pointer into `content`, so it holds only as long as that value lives and is not
    // changed. A section that is present but null gives a pointer to the null, not nullptr.
    auto it = content.find(section);
    return it == content.end() ? nullptr : &*it;
}

// ---------------------------------------------------------------------------------------
// The keys the readers read

enum class Form {
    section_map,   // a section of keys
    section_list,  // a section of lines
    any,
    text,      // one value, not a list nor a map
    whole,     // a whole number, 0 or more
    switch01,  // 0 or 1 (true or false)
    period,    // told by the start's own check of periods
};

struct KnownEventKey {
    std::string_view section;
    std::string_view key;  // empty: the section itself; "*": any key
    Form form;
    // Printed after the fault in key_slips. The forms `any` and `period` have no fault to tell, so
    // their rows leave it empty; a row with another form needs it for the message to be complete.
    std::string_view otherwise = {};  // what a value of the wrong form does
};

// Every section and key of the event file that a reader reads. A new key is one line here.
const std::vector<KnownEventKey> kKnownEventKeys = {
    {"event", "", Form::section_map, "aucune de ses clés n'est lue"},
    {"tournois", "", Form::section_list, "aucun tournoi n'est servi"},
    {"users", "", Form::section_map, "aucun de ses mots de passe n'est lu"},
    {"colors", "", Form::any},
    {"sys", "", Form::any},
    {"event", "name", Form::text, "le nom n'est pas montré"},
    {"event", "use_auth", Form::switch01, "pris comme 1 : les connexions arbitre sont demandées"},
    {"event", "public_read", Form::switch01, "pris comme 0 : chaque page demande la connexion"},
    {"event", "page_refresh", Form::whole, "les pages l'ignorent"},
    {"event", "table_per_page", Form::whole, "les pages l'ignorent"},
    {"event", "auto_save", Form::period},
    {"event", "auto_publish", Form::period},
    {"event", "event_id", Form::text, "rien n'est publié vers le service ni copié"},
    {"event", "event_pass", Form::text, "rien n'est publié vers le service"},
    {"event", "event_local", Form::text, "aucune copie locale"},
    {"users", "*", Form::text, "ce mot de passe n'est pas lu"},
    {"colors", "*", Form::any},
    {"sys", "*", Form::any},
};

// Gives the first row that matches, or nullptr. An empty key finds just the row of the section
// itself: the "*" rows require a key, so ("users", "") is the section and ("users", "x") is the
// wildcard.
const KnownEventKey* known_event_key(std::string_view section, std::string_view key) {
    for (const KnownEventKey& k : kKnownEventKeys)
        if (k.section == section && (k.key == key || (k.key == "*" && !key.empty()))) return &k;
    return nullptr;
}

bool known_event_section(std::string_view section) { return known_event_key(section, "") != nullptr; }

// Lists candidates for spelling suggestions: the section names when `section` is empty, otherwise
// the keys of that section. The "*" rows are left out because they are not names to suggest.
std::vector<std::string_view> event_names(std::string_view section) {
    std::vector<std::string_view> names;
    for (const KnownEventKey& k : kKnownEventKeys)
        if (section.empty() ? k.key.empty() : (k.section == section && !k.key.empty() && k.key != "*"))
            names.push_back(section.empty() ? k.section : k.key);
    return names;
}

// What is wrong with a value of that form; nothing when it is right or absent.
std::optional<std::string> event_form_fault(Form form, const Value& v) {
    switch (form) {
    case Form::any:
    case Form::period:
        return std::nullopt;
    case Form::section_map:
        if (v.is_object() || v.is_null()) return std::nullopt;
        return "une suite de clés est attendue";
    case Form::section_list:
        if (v.is_array() || v.is_null()) return std::nullopt;
        return "une liste de lignes est attendue";
    case Form::text:
        if (!v.is_object() && !v.is_array()) return std::nullopt;
        return "une seule valeur est attendue";
    case Form::whole:
        // Accepts the number itself or a text of digits, blanks around it allowed, so both 30 and
        // "30" pass. Null passes as if the key were not set, while -5 and 2.5 are faults.
        if (v.is_null() || (v.is_number_integer() && v.get<long long>() >= 0) ||
            (v.is_string() && parse_digits(trim(v.get_ref<const std::string&>()))))
            return std::nullopt;
        return "un nombre entier est attendu";
    case Form::switch01:
        // Null is not in the list, so a switch key left without a value is reported, unlike an
        // empty text or number key.
        if (v.is_boolean() || (v.is_number_integer() && (v.get<long long>() == 0 || v.get<long long>() == 1)) ||
            (v.is_string() && (v.get_ref<const std::string&>() == "0" || v.get_ref<const std::string&>() == "1")))
            return std::nullopt;
        return "0 ou 1 est attendu";
    }
    return std::nullopt;
}

// The text of a value for a line: a scalar as written.
std::string shown_value(const Value& v) {
    if (v.is_object()) return "{…}";
    if (v.is_array()) return "[…]";
    return text_form(v);
}

// Added to the end of a slip's text by key_slips and cut off again by its length in
// use_auth_hidden_by. It must stay the last thing in the text for that cut to be right.
constexpr std::string_view kLoginsStayOn = " Les connexions arbitre restent demandées tant que ce n'est pas corrigé.";

// The lines about the keys of an event file: a section or key nobody reads (with the known
// name nearest to it), a value of the wrong form.
std::vector<EventSlip> key_slips(const std::string& file, const Value& content, const std::vector<KeyLine>& keys) {
    std::vector<EventSlip> slips;
    for (const KeyLine& k : keys) {
        const std::string place = file + ", ligne " + std::to_string(k.line) + " : ";
        // `hides_use_auth` marks a slip that may have kept the file's own use_auth from being
        // read, which is what use_auth_hidden_by later searches for.
        const auto add = [&](std::string text, bool hides_use_auth) {
            if (hides_use_auth) text += kLoginsStayOn;
            slips.push_back(EventSlip{k.line, place + text, hides_use_auth});
        };
        const Value* section = find_section(content, k.section);
        if (!k.key) {
            if (const KnownEventKey* known = known_event_key(k.section, "")) {
                if (!section) continue;
                // When the section event itself has the wrong form, none of its keys can be read,
                // use_auth included, so this fault hides the switch.
                if (const auto fault = event_form_fault(known->form, *section))
                    add("`" + k.section + "` : " + *fault + " — " + std::string(known->otherwise),
                        k.section == "event");
                continue;
            }
            // A key of the section event written without its indentation.
            if (known_event_key("event", k.section)) {
                // For example, "use_auth: 0" written at the left margin is parsed as a section
                // named use_auth. Reading event.use_auth would then not find it, so the slip also
                // counts as hiding the switch.
                add("`" + k.section + "` : clé de la section event écrite hors d'elle (sans retrait) : elle n'est pas "
                                      "lue",
                    k.section == "use_auth");
                continue;
            }
            const auto near = nearest_name(k.section, event_names(""));
            // The section names are tried first; the keys of event are tried only when no section
            // is near, for a misspelled key that also lost its indentation.
            const auto near_key = near ? std::nullopt : nearest_name(k.section, event_names("event"));
            if (near_key) {
                add("`" + k.section + "` : clé inconnue, hors de la section event — voulez-vous dire `" + *near_key +
                        "` sous event ?",
                    *near_key == "use_auth");
                continue;
            }
            add("`" + k.section + "` : section inconnue, ses clés ne sont pas lues" +
                    (near ? " — voulez-vous dire `" + *near + "` ?" : ""),
                near && *near == "event");
            continue;
        }
        // An unknown or malformed section already has its own slip. Reporting its keys as well
        // would repeat one mistake line after line.
        if (!known_event_section(k.section) || !section || !section->is_object()) continue;
        const KnownEventKey* known = known_event_key(k.section, *k.key);
        if (!known) {
            const auto near = nearest_name(*k.key, event_names(k.section));
            add("`" + *k.key + "` : clé inconnue de la section " + k.section +
                    (near ? " — voulez-vous dire `" + *near + "` ?" : ", que personne ne lit"),
                k.section == "event" && near && *near == "use_auth");
            continue;
        }
        const auto value = section->find(*k.key);
        // The value checked is the one left in the map, so when a key is written twice, both of
        // its lines are judged on the last value given.
        if (value == section->end()) continue;
        if (const auto fault = event_form_fault(known->form, *value))
            add("`" + *k.key + ": " + shown_value(*value) + "` : " + *fault + " — " + std::string(known->otherwise),
                false);
    }
    return slips;
}

// Every line about an event file: its text read as Latin-1 first, then its keys.
std::vector<EventSlip> event_slips(const std::string& file, const Value& content, const std::vector<KeyLine>& keys,
                                   const std::optional<std::pair<std::size_t, std::size_t>>& latin1) {
    std::vector<EventSlip> slips;
    if (latin1)
        slips.push_back(EventSlip{static_cast<std::int64_t>(latin1->first),
                                  file + ", ligne " + std::to_string(latin1->first) + ", colonne " +
                                      std::to_string(latin1->second) +
                                      " : pas en UTF-8 — lu comme du Latin-1 (Windows-1252); enregistrez-le en UTF-8",
                                  false});
    for (EventSlip& slip : key_slips(file, content, keys)) slips.push_back(std::move(slip));
    return slips;
}

std::optional<std::string> use_auth_hidden_by(const std::vector<EventSlip>& slips) {
    // The first such slip gives the reason. Its closing sentence is removed, leaving the cause
    // alone for callers that add words of their own.
    for (const EventSlip& slip : slips)
        if (slip.hides_use_auth) return slip.text.substr(0, slip.text.size() - kLoginsStayOn.size());
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Event snapshots

struct TournoiData {
    // The containers are filled together, in file order. A line that is refused leaves an entry
    // here and in none of the others.
    std::vector<TournoiLineProblem> problems;
    tournoi_dict dict_trn;
    // Passwords are kept apart from the tournament records, so those can be handed out by the
    // getters without carrying them.
    std::vector<std::pair<std::string, std::string>> dict_pwd;
    std::vector<tournoi_info> list_trn;
    // Index i here matches index i of list_trn. repeated() depends on that, so both must be
    // appended together.
    std::vector<std::vector<std::string>> fields;  // of each line of list_trn
    Value list_extra = Value::array();
};

struct EventSnapshot {
    Value content = Value::object();
    // What the operator must read about the file, and why logins stay on whatever it says.
    std::vector<EventSlip> slips;
    // Empty when nothing in the file stood in the way of reading the switch. Otherwise it holds
    // the reason, which can be carried over from the previous snapshot.
    std::optional<std::string> use_auth_hidden;
    // Computed tournament data, filled once per snapshot (or again on request).
    mutable std::mutex calc_lock;
    // Null until the tournaments are worked out. It may change in a snapshot that is otherwise
    // constant, and a reader that already loaded the old pointer keeps valid data.
    mutable GuardedPtr<const TournoiData> tournois;
};

namespace {

using SnapshotPtr = std::shared_ptr<const EventSnapshot>;

GuardedPtr<const EventSnapshot>& current_event() {
    // Starts with an empty event, so callers can use the loaded pointer before any file was read.
    // Being a local static, it is set up on first use, safely across threads.
    static GuardedPtr<const EventSnapshot> event{std::make_shared<const EventSnapshot>()};
    return event;
}

// Without `param` it returns the whole section. The default covers a missing section, a missing
// key, or a section that is not a map; a key present with a null value gives that null, not the
// default.
Value param_of(const Value& content, std::string_view section, std::optional<std::string_view> param,
               const Value& defval) {
    const Value* sec = find_section(content, section);
    if (!sec) return defval;
    if (!param) return *sec;
    if (!sec->is_object()) return defval;
    auto it = sec->find(*param);
    return it == sec->end() ? defval : *it;
}

// ---------------------------------------------------------------------------------------
// Tournament lines

bool names_pairing_file(const std::string& field) { return ascii_lower(field).ends_with(".zedu"); }

// The line rebuilt for a message, with the fields that may hold a password left empty.
std::string shown_line(std::vector<std::string> fields, std::initializer_list<std::size_t> hidden) {
    // Positions beyond the end are skipped, so callers may name the password's place even for a
    // line too short to have it.
    for (std::size_t i : hidden)
        if (i < fields.size()) fields[i].clear();
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ';';
        out += fields[i];
    }
    return out;
}

// The tournament already given by an earlier line that `rec` (read from `fields`) repeats,
// and how: the same line, its identifier or its pairing file.
std::optional<std::pair<tournoi_info, TournoiLineProblem::Kind>> repeated(const TournoiData& data,
                                                                          const tournoi_info& rec,
                                                                          const std::vector<std::string>& fields) {
    using Kind = TournoiLineProblem::Kind;
    for (std::size_t i = 0; i < data.list_trn.size(); ++i) {
        const tournoi_info& earlier = data.list_trn[i];
        // The strictest match is tested first: an exact copy of a line also shares the identifier
        // and the file, and would otherwise be reported as one of those.
        if (data.fields[i] == fields) return std::pair{earlier, Kind::same_line};
        if (earlier.trn_id == rec.trn_id) return std::pair{earlier, Kind::same_identifier};
        // Comparing names is not enough when a link or another spelling leads to the same file, so
        // the file system is asked too. With `ec` an error counts as "not the same" and does not
        // throw.
        std::error_code ec;
        if (earlier.db_name == rec.db_name || fs::equivalent(earlier.db_name, rec.db_name, ec))
            return std::pair{earlier, Kind::same_file};
    }
    return std::nullopt;
}

// Works from the snapshot and the disk as it is now, and stores nothing itself. It writes to the
// console for each line it refuses, so a second run repeats those messages. It throws EventError
// only when tournois is not a list; bad lines become problems.
std::shared_ptr<const TournoiData> compute_tournois(const EventSnapshot& snap) {
    const Value& content = snap.content;
    // The folder that relative pairing file names start from. The file's own sys section may set
    // it, since event_map puts the file's content over the computed one.
    Value dir = param_of(content, "sys", "dir", Value("?"));
    std::string event_dir = dir.is_string() ? dir.get<std::string>() : text_form(dir);

    Value lines = Value::array();
    if (const Value* sec = find_section(content, "tournois"); sec && !sec->is_null()) {
        if (!sec->is_array()) throw EventError("the section tournois must be a list of lines");
        lines = *sec;
    }

    auto data = std::make_shared<TournoiData>();
    std::int64_t pos = 0;
    using Kind = TournoiLineProblem::Kind;
    // A line that cannot be read is passed over with its console line (the fields that may
    // hold a password left empty); the other tournaments go on working.
    auto pass_over = [&](const std::string& shown, Kind kind, std::size_t fields) {
        console_line("#####Ligne incorrect exist " + std::to_string(pos) + ":" + shown + " exemple=>" +
                     std::string(SAMPLE_LINE));
        data->problems.push_back(TournoiLineProblem{kind, pos, shown, fields, {}, {}, {}});
    };
    for (const Value& item : lines) {
        // Counts each item, the skipped ones included, so `pos` is the place in the list as
        // written, starting at 1. It becomes the `ord` of the tournament.
        ++pos;
        if (!item.is_string()) {
            pass_over("", Kind::not_text, 0);
            continue;
        }
        std::vector<std::string> f = split_fields(item.get<std::string>());
        // Counts on split_fields giving at least one field. A line whose first or second field is
        // empty is skipped without a message, whatever else it holds.
        if (f[0].empty()) continue;
        if (f.size() < 2) {
            // The layout is not known yet, so both places where a password can stand, 1 and 3, are
            // blanked.
            pass_over(shown_line(f, {1, 3}), Kind::no_separator, f.size());
            continue;
        }
        if (f[1].empty()) continue;

        // The position of the .zedu name tells the two layouts apart: third field for layout A,
        // second for the other. If both fields end in .zedu, layout A wins.
        bool layout_a = f.size() >= 3 && names_pairing_file(f[2]);
        if (!layout_a && !names_pairing_file(f[1])) {
            pass_over(shown_line(f, {1, 3}), Kind::no_pairing_file, f.size());
            continue;
        }
        // In layout A the order is no_homolog, password, file, flag, identifier. In the other it
        // is identifier, file, no_homolog, password, flag.
        const std::size_t pwd_at = layout_a ? 1 : 3;
        const std::string& field = layout_a ? f[2] : f[1];
        std::string db_name =
            pathlayer::is_full(field) ? pathlayer::absolute(field) : pathlayer::absolute(field, event_dir);
        if (!pathlayer::is_regular_file(db_name)) {
            const std::string shown = shown_line(f, {pwd_at});
            console_line("#####File not exist " + std::to_string(pos) + ":" + shown + " =>" + db_name);
            // This comes before the check for five fields, so the identifier is read from f[4]
            // only when that field exists; a shorter line of layout A shows its first field
            // instead.
            const std::string& id = f.size() >= 5 && layout_a ? f[4] : f[0];
            data->problems.push_back(TournoiLineProblem{Kind::missing_file, pos, shown, f.size(), id, db_name, {}});
            continue;
        }
        // From here on f[0] to f[4] can all be used, which the record below needs in both layouts.
        if (f.size() < 5) {
            pass_over(shown_line(f, {pwd_at}), Kind::too_few_fields, f.size());
            continue;
        }

        tournoi_info rec;
        rec.db_name = db_name;
        rec.no_homolog = layout_a ? f[0] : f[2];
        rec.flag = layout_a ? f[3] : f[4];
        rec.trn_id = layout_a ? f[4] : f[0];
        rec.ord = pos;
        const std::string& password = f[pwd_at];

        // One tournament per identifier and per pairing file: a later line that repeats either
        // would send entries of one tournament to another's file, so the first one serves.
        if (const auto earlier = repeated(*data, rec, f)) {
            const std::string shown = shown_line(f, {pwd_at});
            console_line("#####Ligne en double " + std::to_string(pos) + ":" + shown + " =>ligne " +
                         std::to_string(earlier->first.ord));
            data->problems.push_back(
                TournoiLineProblem{earlier->second, pos, shown, f.size(), rec.trn_id, db_name, earlier->first});
            continue;
        }
        // All containers are appended for this line and nothing skips in between, which keeps
        // their indexes and order aligned.
        data->dict_pwd.emplace_back(rec.trn_id, password);
        data->dict_trn.emplace_back(rec.trn_id, rec);
        data->list_trn.push_back(rec);
        data->fields.push_back(f);
        Value extra = Value::object();
        extra["Title"] = rec.trn_id;
        extra["Ord"] = rec.ord;
        data->list_extra.push_back(std::move(extra));
    }
    return data;
}

std::shared_ptr<const TournoiData> tournois_of(const EventSnapshot& snap) {
    // The usual path takes no lock. When the data is missing, calc_lock lets one thread compute
    // while the others wait; if the computation throws, nothing is stored and the next caller
    // tries again.
    if (auto data = snap.tournois.load()) return data;
    std::lock_guard lock(snap.calc_lock);
    // Another thread may have finished while this one waited. Without this second look the work,
    // and its console messages, would be done twice.
    if (auto data = snap.tournois.load()) return data;
    auto data = compute_tournois(snap);
    snap.tournois.store(data);
    return data;
}

std::shared_ptr<const TournoiData> current_tournois() { return tournois_of(*current_event().load()); }

// ---------------------------------------------------------------------------------------
// Command line

std::mutex& args_lock() {
    static std::mutex m;
    return m;
}
std::optional<std::vector<std::string>>& given_args() {
    static std::optional<std::vector<std::string>> args;
    return args;
}

std::vector<std::string> process_args() {
    {
        std::lock_guard lock(args_lock());
        // Arguments given through set_command_line win, even an empty list. Only when none were
        // given is the process's own command line read.
        if (given_args()) return *given_args();
    }
    // Linux lists the arguments here, each ended by a NUL byte, hence the NUL as the separator.
    // The first is the program name and is removed; an unreadable file gives an empty list.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

}  // namespace

// ---------------------------------------------------------------------------------------

Value recursive_merge(const Value& dict1, const Value& dict2) {
    // `dict2` wins: maps are merged key by key, anything else replaces what was there, lists and
    // nulls included. Merging {a: {x: 1, y: 2}} with {a: {y: 3}} gives {a: {x: 1, y: 3}}. Neither
    // argument is changed.
    if (!dict2.is_object()) return dict2;
    Value result = dict1.is_object() ? dict1 : Value::object();
    for (auto it = dict2.begin(); it != dict2.end(); ++it) {
        if (it.value().is_object()) {
            auto here = result.find(it.key());
            Value earlier = here == result.end() ? Value::object() : *here;
            result[it.key()] = recursive_merge(earlier, it.value());
        } else {
            result[it.key()] = it.value();
        }
    }
    return result;
}

namespace {

// The event map made of `content` (read from `recorded`, "<no event>" when it could not be):
// over `previous` unless `init`, with the section `sys` when `event`.
Value event_map(const Value& previous, const std::string& recorded, const std::string& folder, const Value& content,
                bool init, bool event) {
    Value map = init ? Value::object() : previous;
    if (event) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        // Seconds since the epoch with a fraction down to microseconds, giving each load its own
        // stamp in practice.
        double stamp = std::chrono::duration_cast<std::chrono::microseconds>(now).count() / 1e6;
        Value sys = Value::object();
        sys["dir"] = folder;
        sys["file"] = recorded;
        sys["id_stamp"] = text_form(Value(stamp));
        Value computed = Value::object();
        computed["sys"] = std::move(sys);
        map = recursive_merge(map, computed);
    }
    // The file comes last, so a sys section written in it overrides the computed dir, file or
    // id_stamp. With `init` false, a key removed from the file keeps the value it had before.
    return recursive_merge(map, content);
}

// Makes event_map(...) the event map, keeping the previous tournament data unless `init`.
Value store_event(const SnapshotPtr& previous, const std::string& recorded, const std::string& folder,
                  const Value& content, bool init, bool event, std::vector<EventSlip> slips,
                  std::optional<std::string> use_auth_hidden) {
    auto next = std::make_shared<EventSnapshot>();
    next->content = event_map(previous->content, recorded, folder, content, init, event);
    next->slips = std::move(slips);
    next->use_auth_hidden = std::move(use_auth_hidden);
    // Without `init` the older settings live on under the new ones, so a reason that hid use_auth
    // still holds unless this load brings one of its own.
    if (!init && !next->use_auth_hidden) next->use_auth_hidden = previous->use_auth_hidden;
    // Copying the pointer means new tournois lines are not used until calc_event_tournoi_infos
    // runs. If nothing was computed before, the pointer is null and the first getter computes from
    // the new content.
    if (!init) next->tournois.store(previous->tournois.load());
    // Stored last, when the snapshot is complete: readers take it without a lock on its fields and
    // must not find it half filled.
    current_event().store(next);
    return next->content;
}

// Whether this process may read `file` (asked, not opened: a descriptor of a pairing file
// closed here would drop the locks this process's connections hold on it).
bool readable(const std::string& file) { return ::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) == 0; }

}  // namespace

namespace {

// Describes the latest load_event_info call. Its two values are replaced together under the mutex,
// and a load without trouble clears them. read_event_file leaves it alone.
struct LastFailure {
    std::mutex mutex;
    std::optional<LoadFailure> failure;
    std::optional<std::string> open_quote;
};
LastFailure& last_failure() {
    static LastFailure last;
    return last;
}

}  // namespace

std::optional<LoadFailure> last_load_failure() {
    std::lock_guard lock(last_failure().mutex);
    return last_failure().failure;
}

std::optional<std::string> last_load_open_quote() {
    std::lock_guard lock(last_failure().mutex);
    return last_failure().open_quote;
}

// Does not throw for a file that cannot be read or parsed: it notes the failure, goes on with
// empty content and still stores a snapshot. With `init` that leaves at most the sys section;
// without it the previous settings stay.
Value load_event_info(std::string_view yfile, bool init, bool event, bool verbose) {
    std::string recorded = pathlayer::absolute(yfile);
    // Taken before `recorded` may be replaced by the "<no event>" text, so sys.dir names the
    // requested folder even after a failure.
    const std::string folder = pathlayer::parent(recorded);
    trc("1-Event    : " + std::string(yfile));

    Value content = Value::object();
    // A file that is there but cannot be read as an event is always reported: its settings
    // (the login switch among them) are silently lost otherwise.
    bool file_read = false;
    std::optional<LoadFailure> failure;
    std::optional<std::string> open_quote;
    std::vector<EventSlip> slips;
    try {
        std::string text = read_text_file(recorded);
        // Separates a file that could not be opened from one whose content is wrong. Only the
        // second is reported when `verbose` is false, and only the second counts as hiding
        // use_auth.
        file_read = true;
        const auto latin1 = as_utf8(text);
        ParsedEvent parsed = parse_event_yaml(text);
        content = std::move(parsed.content);
        slips = event_slips(recorded, content, parsed.keys, latin1);
        YAML::Mark end;
        // A line number no text reaches, so the whole file is searched. YAML permits a quoted text
        // over several lines, so a file that parsed without error can still have one.
        end.line = std::numeric_limits<int>::max();
        if (const auto quote = quote_left_open_before(text, end)) {
            open_quote = position(*quote);
            // The keys after a quote left open are that text's lines read as keys: the quote is
            // the mistake to tell.
            std::erase_if(slips, [&](const EventSlip& slip) { return slip.line > quote->line + 1; });
        }
    } catch (const std::exception& e) {
        // Errors of the content say where in the text; this says which file.
        const std::string where = file_read ? recorded + ": " : std::string();
        failure = LoadFailure{recorded, file_read, e.what()};
        recorded = std::string(NO_EVENT);
        if (verbose || file_read) {
            console_line("!!!!ERROR lecture fichier: " + std::string(yfile) + " (" + std::string(NO_EVENT) + ")");
            console_line("!!!!>>> " + where + e.what());
        }
    }
    // A file there that cannot be read hides its use_auth too.
    std::optional<std::string> hidden = use_auth_hidden_by(slips);
    // Decided after the slips behind an open quote were dropped, so the reason given comes from a
    // slip that is still shown.
    if (!hidden && failure && failure->file_read)
        hidden = "le fichier d'événement " + failure->file + " ne se lit pas";
    {
        std::lock_guard lock(last_failure().mutex);
        last_failure().failure = std::move(failure);
        last_failure().open_quote = std::move(open_quote);
    }
    return store_event(current_event().load(), recorded, folder, content, init, event, std::move(slips),
                       std::move(hidden));
}

// Prepares an event without touching the one being served, and throws EventError when it would not
// be usable. The returned snapshot already has its tournaments, so installing it later means
// swapping one pointer.
EventFileRead read_event_file(std::string_view yfile) {
    EventFileRead read;
    read.file = pathlayer::absolute(yfile);
    Value content;
    std::vector<EventSlip> slips;
    try {
        std::string text = read_text_file(read.file);
        const auto latin1 = as_utf8(text);
        ParsedEvent parsed = parse_event_yaml(text);
        content = std::move(parsed.content);
        slips = event_slips(read.file, content, parsed.keys, latin1);
    } catch (const std::exception& e) {
        throw EventError(e.what());
    }
    // One of the two sections is enough. This stops some other YAML map from being accepted as an
    // event just because it parses.
    if (!find_section(content, "event") && !find_section(content, "tournois"))
        throw EventError("ni section event ni section tournois: ce n'est pas un fichier d'événement");

    // The event as it would serve, its tournaments computed (their "#####" lines say which
    // cannot be used): without one whose pairing file can be read it would publish nothing.
    auto event = std::make_shared<EventSnapshot>();
    // Built over an empty map, so nothing of the current event is mixed in, unlike a load without
    // `init`.
    event->content = event_map(Value::object(), read.file, pathlayer::parent(read.file), content, true, true);
    event->use_auth_hidden = use_auth_hidden_by(slips);
    event->slips = std::move(slips);
    const auto tournois = compute_tournois(*event);
    event->tournois.store(tournois);
    if (std::none_of(tournois->list_trn.begin(), tournois->list_trn.end(),
                     [](const tournoi_info& t) { return readable(t.db_name); }))
        throw EventError("aucun de ses tournois n'a de fichier d'appariements lisible");
    const Value dir = param_of(event->content, "sys", "dir", Value());
    // The file may set sys.dir itself, in which case that folder counts and not the one the file
    // lies in.
    read.folder = dir.is_string() ? pathlayer::absolute(dir.get<std::string>()) : pathlayer::parent(read.file);
    read.event = std::move(event);
    return read;
}

// Replaces the whole event in one store. Nothing is merged, and threads still holding the old
// snapshot finish their work with it.
Value serve_event_file(const EventFileRead& read) {
    trc("1-Event    : " + read.file);
    current_event().store(read.event);
    return read.event->content;
}

Value event_param(std::string_view section, std::optional<std::string_view> param, const Value& defval) {
    // Catches a key that code reads but the table lacks. Users would otherwise be told that a
    // working key is unknown, so such a key throws on its first use instead of going unnoticed.
    if (param && !known_event_param(section, *param))
        throw std::logic_error("event key " + std::string(section) + "." + std::string(*param) +
                               " is read but not in the table of known event keys (eventdb/eventfile.cpp)");
    return param_of(current_event().load()->content, section, param, defval);
}

bool known_event_param(std::string_view section, std::string_view key) {
    // The other sections hold any key (users, colors, sys) or none (the list tournois).
    return section != "event" || known_event_key(section, key) != nullptr;
}

std::vector<EventSlip> get_event_slips() { return current_event().load()->slips; }

std::optional<std::string> event_use_auth_hidden() { return current_event().load()->use_auth_hidden; }

std::string event_param_str(std::string_view section, std::optional<std::string_view> param, const Value& defval) {
    return text_form(event_param(section, param, defval));
}

// Returns a copy. A missing or null section gives an empty map, even where a list would be
// expected, so callers can loop over it without a test.
Value event_list(std::string_view section) {
    SnapshotPtr snap = current_event().load();
    const Value* sec = find_section(snap->content, section);
    if (!sec || sec->is_null()) return Value::object();
    return *sec;
}

std::shared_ptr<const Value> event_list_shared(std::string_view section) {
    // Allocated once and not freed, so the empty value stays usable even while other statics are
    // destroyed at exit.
    static const auto& none = *new std::shared_ptr<const Value>(std::make_shared<const Value>(Value::object()));
    SnapshotPtr snap = current_event().load();
    const Value* sec = find_section(snap->content, section);
    if (!sec || sec->is_null()) return none;
    // Points at the section but shares ownership of the whole snapshot, so the section stays valid
    // after another event is loaded, and nothing is copied.
    return std::shared_ptr<const Value>(snap, sec);
}

Value event_name() { return event_param("event", "name", Value("No Name")); }

// Reads the switch strictly: true, the number 1 or the text "1" open the pages. Anything else,
// such as 2, null or another word, leaves the login required.
bool event_public_read() {
    const Value v = event_param("event", "public_read", Value(0));
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() == 1;
    if (v.is_string()) return trim(v.get_ref<const std::string&>()) == "1";
    return false;
}

// A missing key and 0 both give 0. A negative number is passed on as it is, for the caller to
// handle, and a value that is no whole number throws EventError.
std::int64_t get_event_timeout(std::string_view parm) {
    std::string text = event_param_str("event", parm, Value("?"));
    if (text == "?" || text == "0") return 0;
    const auto value = parse_whole(text);
    if (!value) throw EventError("event." + std::string(parm) + " is not a whole number: '" + text + "'");
    return *value;
}

Value get_event_info() { return current_event().load()->content; }

std::string get_loaded_event_filename() { return event_param_str("sys", "file"); }

void set_command_line(std::vector<std::string> args) {
    std::lock_guard lock(args_lock());
    given_args() = std::move(args);
}

// The first argument is taken as the event file, or event.yaml when there is none.
// pathlayer::absolute then makes a full path of it.
std::string get_event_default_filename() {
    std::vector<std::string> args = process_args();
    return pathlayer::absolute(args.empty() ? std::string("event.yaml") : args.front());
}

std::string get_event_default_dir() { return pathlayer::parent(get_event_default_filename()); }

// Gives the path of a file in the folder "out" beside the event, creating that folder when it is
// missing. The file itself is neither created nor checked.
std::string event_outfname(std::string_view fname) {
    Value dir = param_of(current_event().load()->content, "sys", "dir", Value(nullptr));
    // The default is null and not a text, so an event without a folder is refused here instead of
    // being given some other folder.
    if (!dir.is_string()) throw EventError("no event folder: no event file loaded");
    std::string folder = dir.get<std::string>();
    if (pathlayer::has_drive(folder))
        throw EventError("the event folder " + pathlayer::separators(folder) + " is not on this system");
    fs::path out = fs::path(pathlayer::absolute(folder)) / "out";
    if (!fs::exists(out)) make_folders(out);
    return (out / std::string(fname)).string();
}

std::optional<fs::path> local_publish_folder() {
    const auto text = [](std::string_view key) {
        const Value v = event_param("event", key, Value(""));
        if (v.is_null()) return std::string();
        return v.is_string() ? v.get<std::string>() : text_form(v);
    };
    const std::string local = text("event_local");
    std::string id = text("event_id");
    if (local.empty() || id.empty()) return std::nullopt;
    // Dots in the identifier become folder levels: with event_local "/srv/www" and event_id
    // "club.open" the result is /srv/www/club/open.
    std::replace(id.begin(), id.end(), '.', '/');
    return fs::path(local) / id;
}

// Compares the folder that publication writes to with the folder of `served`, and returns the line
// to show when they differ. No value means that all agrees, or that there is nothing to compare.
std::optional<std::string> publication_target_mistake(const fs::path& served) {
    if (served.empty()) return std::nullopt;
    const std::string event_file = get_loaded_event_filename();
    const fs::path served_folder = served.parent_path();
    std::error_code ec;
    const auto same_folder = [&](const fs::path& a, const fs::path& b) {
        // Resolved paths are compared first, which works even when the last parts do not exist
        // yet. fs::equivalent then catches one folder reached by two routes.
        return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) || fs::equivalent(a, b, ec);
    };
    // Started from another folder than the event's: the fix is to start from the event's,
    // never to publish into the folder the server happened to be started in.
    const Value dir = event_param("sys", "dir", Value());
    const fs::path event_folder = dir.is_string() ? fs::absolute(dir.get<std::string>()).lexically_normal() : fs::path();
    const bool started_elsewhere = !event_folder.empty() && !same_folder(event_folder, served_folder);
    const fs::path target = started_elsewhere ? event_folder : served_folder;
    // Splits the wanted folder the way local_publish_folder joins it: /srv/open gives event_local
    // "/srv" and event_id "open".
    const std::string keys = "event_local: \"" + target.parent_path().string() + "\" et event_id: \"" +
                             target.filename().string() + "\"";
    const std::string fix =
        started_elsewhere ? "lancez mirvane depuis " + event_folder.string() : "pour ce dossier, " + keys;
    const auto local = local_publish_folder();
    if (!local) {
        // Nothing published on a timer: the window's publication alone, which the operator asks for.
        std::int64_t period = 0;
        try {
            // A period that cannot be read counts as none here, because PeriodReader already
            // reports it where the period is used.
            period = get_event_timeout("auto_publish");
        } catch (const EventError&) {
        }
        if (period <= 0) return std::nullopt;
        const auto written = [](std::string_view key) {
            const Value v = event_param("event", key, Value(""));
            return !v.is_null() && !text_form(v).empty();
        };
        const bool has_local = written("event_local");
        const bool has_id = written("event_id");
        const std::string missing = has_local ? "sans event_id" : has_id ? "sans event_local" : "sans event_local ni event_id";
        return "auto_publish " + missing + " dans " + event_file + " : la publication n'écrit pas " +
               served.string() + ", que /getevent envoie aux téléphones : ils n'auront pas les départages; " +
               (started_elsewhere ? fix + ", avec " + keys : fix);
    }
    const fs::path folder = fs::absolute(*local).lexically_normal();
    // Only the parent has to exist: the last folder may still be missing without being reported
    // here.
    if (!fs::is_directory(folder.parent_path(), ec))
        return "event_local et event_id de " + event_file + " mènent à " + folder.string() +
               ", dont le dossier " + folder.parent_path().string() + " n'existe pas : la publication n'y écrit rien; "
               "/getevent envoie " + served.string() + " : les téléphones n'auront pas les départages; " +
               (started_elsewhere ? fix + ", avec " + keys : fix);
    if (same_folder(folder, served_folder)) return std::nullopt;
    // Publication already goes to the event's own folder, so starting the program from there is
    // enough and the message leaves out the keys to change.
    const bool reaches_event = started_elsewhere && same_folder(folder, event_folder);
    return "la publication écrit " + (folder / "1event.json").string() + " (event_local et event_id de " + event_file +
           ") mais /getevent envoie " + served.string() + " : les téléphones n'auront pas les départages; " +
           (started_elsewhere && !reaches_event ? fix + ", avec " + keys : fix);
}

void tell_publication_target(const fs::path& served) {
    static std::mutex mutex;
    static std::string told;
    const auto line = publication_target_mistake(served);
    std::lock_guard lock(mutex);
    // Told once per change, not at each call. When the mistake goes away the memory is emptied, so
    // the same mistake is told again if it comes back.
    if (line.value_or("") == told) return;
    told = line.value_or("");
    if (line) console_alert_line(*line);
}

void calc_event_tournoi_infos() {
    SnapshotPtr snap = current_event().load();
    // The same lock as in tournois_of, so a forced calculation and a first one do not run together
    // on this snapshot. If the computation throws, the previous data stays in place.
    std::lock_guard lock(snap->calc_lock);
    snap->tournois.store(compute_tournois(*snap));
}

tournoi_dict get_event_dict_tournoi() { return current_tournois()->dict_trn; }

std::vector<TournoiLineProblem> get_event_tournoi_problems() { return current_tournois()->problems; }

std::vector<tournoi_info> get_event_list_tournoi() { return current_tournois()->list_trn; }

Value get_event_list_extra() { return current_tournois()->list_extra; }

std::shared_ptr<const Value> event_list_extra_shared() {
    auto data = current_tournois();
    // Shares ownership of the tournament data while pointing at its list, so the list outlives a
    // new calculation or a new event.
    return std::shared_ptr<const Value>(data, &data->list_extra);
}

std::optional<tournoi_info> info_tournoi_byid(std::optional<std::string_view> trn_id) {
    auto data = current_tournois();
    if (data->dict_trn.empty()) return std::nullopt;
    // No identifier means the first usable tournament of the file. An identifier that is not found
    // gives no value; it does not fall back to the first.
    if (!trn_id) return data->dict_trn.front().second;
    for (const auto& [id, rec] : data->dict_trn)
        if (id == *trn_id) return rec;
    return std::nullopt;
}

std::string get_tournoi_password(std::string_view trn_id) {
    // Looks only at data already computed and does not start the calculation, unlike the other
    // tournament getters. Before the first calculation, or for an unknown identifier, it logs a
    // line and gives "?".
    if (auto data = current_event().load()->tournois.load()) {
        for (const auto& [id, pwd] : data->dict_pwd)
            if (id == trn_id) return pwd;
    }
    console_line("error get pass for " + std::string(trn_id));
    return "?";
}

tournoi_info info_tournoi_bynum(std::int64_t indice) {
    auto data = current_tournois();
    auto n = static_cast<std::int64_t>(data->list_trn.size());
    // Negative positions count from the end: with 3 tournaments, -1 becomes 2, the last one, while
    // -4 becomes -1 and throws.
    std::int64_t at = indice < 0 ? indice + n : indice;
    if (at < 0 || at >= n) throw EventError("tournament position " + std::to_string(indice) + " is outside the list");
    return data->list_trn[static_cast<std::size_t>(at)];
}

// Gives a period that a timer can use directly, 0 standing for none. Faults are turned into a
// console note and do not reach the caller.
long long PeriodReader::read() {
    std::string note;
    long long period = 0;
    try {
        period = get_event_timeout(key_);
        if (period < 0) {
            note = "période " + key_ + " négative ignorée: " + std::to_string(period);
            period = 0;
        }
    } catch (const std::exception& e) {
        note = "période " + key_ + " illisible: " + e.what();
        period = 0;
    }
    // The period may be read again and again, so a note is printed only when it differs from the
    // last. A good value resets it to empty, and the same fault is then reported anew if it
    // returns.
    if (note != last_note_) {
        if (!note.empty()) console_line(note);
        last_note_ = note;
    }
    return period;
}

}  // namespace mv
