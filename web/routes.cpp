/*
 * Turns a pattern's text into a list of literal and parameter pieces once, at construction, then
 * compares paths with that list from left to right without backtracking. Both the plain test and
 * the filling of parameters go through the same walk, so they cannot disagree on what matches. For
 * "/t/{id}/f/{p:.*}", the path "/t/7/f/a/b" gives id "7" and p "a/b".
 */
#include "web/routes.h"

#include <algorithm>
#include <stdexcept>

namespace mv::http {

RoutePattern::RoutePattern(std::string pattern) : text_(std::move(pattern)) {
    // Throws, so the parsing after each check can rely on what it checked; it quotes text_ because
    // `pattern` has been moved from.
    auto refuse = [this](const std::string& why) {
        throw std::invalid_argument("route pattern " + text_ + ": " + why);
    };
    std::size_t pos = 0;
    while (pos < text_.size()) {
        std::size_t open = text_.find('{', pos);
        // Literal text runs to the next "{" or the end, so a literal piece is never empty; a "}"
        // outside braces is ordinary text.
        if (open != pos) {
            std::size_t end = open == std::string::npos ? text_.size() : open;
            pieces_.push_back({Piece::literal, text_.substr(pos, end - pos)});
            pos = end;
            continue;
        }
        std::size_t close = text_.find('}', open);
        if (close == std::string::npos) refuse("open brace");
        std::string inner = text_.substr(open + 1, close - open - 1);
        std::size_t colon = inner.find(':');
        std::string name = inner.substr(0, colon);
        if (name.empty() || name.find_first_of("{/") != std::string::npos) refuse("bad parameter name");
        Piece::Kind kind = Piece::segment;
        if (colon != std::string::npos) {
            if (inner.substr(colon + 1) != ".*") refuse("only {name} and {name:.*} are known");
            kind = Piece::rest;
        }
        // With this, whatever follows a parameter is a non-empty literal, which the front() call
        // below relies on.
        if (!pieces_.empty() && pieces_.back().kind != Piece::literal) refuse("two parameters side by side");
        pieces_.push_back({kind, std::move(name)});
        pos = close + 1;
    }
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const Piece& piece = pieces_[i];
        const bool last = i + 1 == pieces_.size();
        if (piece.kind == Piece::rest && !last) refuse("{name:.*} must end the pattern");
        // A segment runs to the next "/": what follows it must begin there.
        if (piece.kind == Piece::segment && !last && pieces_[i + 1].text.front() != '/')
            refuse("{name} must be followed by \"/\" or end the pattern");
    }
}

template <class Found>
bool RoutePattern::walk(std::string_view path, Found found) const {
    std::size_t pos = 0;
    for (const Piece& piece : pieces_) {
        switch (piece.kind) {
            case Piece::literal:
                // A path shorter than the literal compares unequal, and pos never passes the
                // path's end, where compare would throw.
                if (path.compare(pos, piece.text.size(), piece.text) != 0) return false;
                pos += piece.text.size();
                break;
            case Piece::segment: {
                const std::size_t end = std::min(path.find('/', pos), path.size());
                if (end == pos) return false;
                found(piece.text, path.substr(pos, end - pos));
                pos = end;
                break;
            }
            case Piece::rest:
                found(piece.text, path.substr(pos));
                pos = path.size();
                break;
        }
    }
    // Path left over is a mismatch: "/t/{id}" on "/t/7/x" stops at 4 of 6.
    return pos == path.size();
}

bool RoutePattern::matches(std::string_view path) const {
    return walk(path, [](const std::string&, std::string_view) {});
}

void RoutePattern::fill(std::string_view path, std::map<std::string, std::string>& params) const {
    // Drops names left by another pattern; entries that stay have their strings reused by assign.
    std::erase_if(params, [this](const auto& entry) {
        return std::none_of(pieces_.begin(), pieces_.end(),
                            [&](const Piece& p) { return p.kind != Piece::literal && p.text == entry.first; });
    });
    // The result is ignored: on a path that does not match, values found before the mismatch would
    // remain, so matches() comes first.
    walk(path, [&params](const std::string& name, std::string_view value) { params[name].assign(value); });
}

std::optional<std::map<std::string, std::string>> RoutePattern::match(const std::string& path) const {
    if (!matches(path)) return std::nullopt;
    std::map<std::string, std::string> params;
    fill(path, params);
    return params;
}

}  // namespace mv::http
