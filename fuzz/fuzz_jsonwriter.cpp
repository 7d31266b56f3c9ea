// The exact JSON writer: the text written for a value (any indent, in one piece or handed
// out in pieces) is plain ASCII JSON that reads back as the same value. Texts that are not
// UTF-8 read back with U+FFFD in place of each bad byte: their text only has to read.
//
// The input is a small program: each byte adds a value to the list or map being built,
// opens or closes one, with the bytes after it as its content.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/jsonwriter.h"
#include "foundation/utf8.h"
#include "fuzz/fuzzsupport.h"

namespace {

using mv::Value;

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ == size_; }
    std::uint8_t byte() { return done() ? 0 : data_[at_++]; }
    template <class T>
    T number() {
        T value{};
        unsigned char raw[sizeof(T)] = {};
        for (auto& b : raw) b = byte();
        std::memcpy(&value, raw, sizeof raw);
        return value;
    }
    std::string text() {
        std::size_t n = byte() % 24;
        std::string out;
        while (n-- && !done()) out += static_cast<char>(byte());
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

bool all_utf8 = true;

std::string checked(std::string s) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = mv::decode_utf8(s, i, cp);
        if (n == 0) {
            all_utf8 = false;
            break;
        }
        i += n;
    }
    return s;
}

Value build(Reader& in) {
    // The lists and maps being built, each with the key it will have in its parent.
    std::vector<Value> open{Value::array()};
    std::vector<std::string> keys{""};
    auto add = [&](Value v, const std::string& key) {
        Value& top = open.back();
        if (top.is_array())
            top.push_back(std::move(v));
        else
            top[key] = std::move(v);
    };
    auto add_item = [&](Value v) { add(std::move(v), open.back().is_object() ? checked(in.text()) : ""); };
    auto open_one = [&](Value empty) {
        if (open.size() >= 2000) return;
        keys.push_back(open.back().is_object() ? checked(in.text()) : "");
        open.push_back(std::move(empty));
    };
    auto close_one = [&] {
        Value done = std::move(open.back());
        open.pop_back();
        add(std::move(done), keys.back());
        keys.pop_back();
    };
    while (!in.done()) {
        switch (in.byte() % 12) {
            case 0: add_item(Value(nullptr)); break;
            case 1: add_item(Value(in.byte() % 2 == 0)); break;
            case 2: add_item(Value(in.number<std::int64_t>())); break;
            case 3: add_item(Value(in.number<std::uint64_t>())); break;
            case 4: {
                const double d = in.number<double>();
                if (std::isfinite(d)) add_item(Value(d));  // NaN and infinities are not JSON
                break;
            }
            case 5: add_item(Value(static_cast<double>(in.number<std::int32_t>()) / 64.0)); break;
            case 6:
            case 7: add_item(Value(checked(in.text()))); break;
            case 8: open_one(Value::array()); break;
            case 9: open_one(Value::object()); break;
            default:
                if (open.size() > 1) close_one();
        }
    }
    while (open.size() > 1) close_one();
    return std::move(open.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    all_utf8 = true;
    const Value value = build(in);
    const std::optional<int> indent = size ? std::optional<int>(data[0] % 5) : std::nullopt;
    for (const auto& shape : {std::optional<int>(), indent}) {
        const std::string text = mv::json_dumps(value, shape);
        for (char c : text)
            if (static_cast<unsigned char>(c) > 0x7e || (c < 0x20 && c != '\n'))
                mvfuzz::broken("written text that is not printable ASCII");
        std::string pieces;
        mv::json_dump(value, shape, [&](std::string_view piece) { pieces += piece; });
        if (pieces != text) mvfuzz::broken("text in pieces differs from text in one piece");
        const Value back = Value::parse(text, nullptr, false);
        if (back.is_discarded()) mvfuzz::broken("written text that does not parse");
        if (all_utf8 && back != value) mvfuzz::broken("value changed on the round trip");
    }
    return 0;
}
