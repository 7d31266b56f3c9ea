#pragma once
// The JSON text of the system's own files, byte for byte: keys in insertion order, ASCII
// only (every character outside blank..tilde escaped, \n \r \t \b \f \" \\ in short form,
// the rest as \u00e9 or a UTF-16 surrogate pair), the slash left alone; whole numbers in
// decimal, real numbers in their shortest round-trip form with a fraction part (3.0, 2.5,
// 1e-05), NaN and infinities as NaN, Infinity, -Infinity.
//
// A text that is not valid UTF-8 has each offending byte written as \ufffd.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/value.h"

namespace mv {

// A value that has no JSON form (binary data).
class JsonWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No indent: one line, items joined by ", " and keys followed by ": ".
// With an indent: every list item and map entry on its own line ("\n"), `indent` blanks
// per level, items ending with ","; empty lists and maps stay [] and {}.
// No line break at the end in either form.
std::string json_dumps(const Value& v, std::optional<int> indent = std::nullopt);

// Receives the text piece by piece, in order.
using JsonSink = std::function<void(std::string_view)>;

// The same text as json_dumps handed to `sink` in pieces of some tens of kilobytes, so a
// large document never exists as one text. A value without a JSON form throws after the
// pieces before it were handed over.
void json_dump(const Value& v, std::optional<int> indent, const JsonSink& sink);

// A text as a quoted JSON string with the escapes above.
std::string json_quote(const std::string& text);
// The same appended to `out`.
void json_quote_append(std::string& out, const std::string& text);

}  // namespace mv
