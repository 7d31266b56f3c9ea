#pragma once
// Route patterns of the HTTP application.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::http {

// A route pattern: literal text, except "{name}" (one path segment, not empty; followed by
// the end or by a "/") and "{name:.*}" (all the rest of the path, slashes included,
// possibly empty; last in the pattern). Matched in one pass over the path, whatever its
// length. Throws std::invalid_argument for any other form.
class RoutePattern {
public:
    explicit RoutePattern(std::string pattern);
    const std::string& text() const { return text_; }
    // The text every path it matches begins with: the pattern up to its first parameter.
    std::string_view fixed() const {
        return !pieces_.empty() && pieces_.front().kind == Piece::literal ? std::string_view(pieces_.front().text)
                                                                           : std::string_view();
    }
    // Whether it has no parameter: it matches the path that is its text, alone.
    bool literal() const { return pieces_.size() <= 1 && fixed().size() == text_.size(); }
    // The parameters when the whole path matches.
    std::optional<std::map<std::string, std::string>> match(const std::string& path) const;
    // Whether the whole path matches; for a path that does, sets `params` to its parameters,
    // the entries it holds already kept (a request like the one before it allocates nothing).
    bool matches(std::string_view path) const;
    void fill(std::string_view path, std::map<std::string, std::string>& params) const;

private:
    // Goes along `path`, handing each parameter's name and value to `found`: whether the
    // whole path matches.
    template <class Found>
    bool walk(std::string_view path, Found found) const;

    struct Piece {
        enum Kind { literal, segment, rest } kind;
        std::string text;  // the literal text or the parameter's name
    };
    std::string text_;
    std::vector<Piece> pieces_;
};

}  // namespace mv::http
