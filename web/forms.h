#pragma once
// Form bodies and cookies of requests, and the field texts of replies.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "web/httpcore.h"

namespace mv::http {

// Largest form body and most fields that are parsed; beyond either the form is answered 413
// (the server refuses a larger form body before reading it). A login or a folder name needs
// a few hundred bytes.
inline constexpr std::size_t max_form_size = 64 * 1024;
inline constexpr std::size_t max_form_fields = 256;

// Form fields of a request body: application/x-www-form-urlencoded or multipart/form-data
// (file parts give their content). No or another content type: no fields. Throws
// HttpError(400) for a body that cannot be parsed, HttpError(413) for one larger than
// max_form_size or with more than max_form_fields fields.
Pairs parse_form(const Request& request);

// Cookies of a "Cookie" header, first occurrence of a name kept.
std::map<std::string, std::string> parse_cookies(std::string_view header);
// The value of the first cookie `name` of a "Cookie" header, as parse_cookies reads it.
std::optional<std::string_view> find_cookie(std::string_view header, std::string_view name);
// The request's cookie `name`: the first of its "Cookie" headers that holds one, as
// find_cookie reads it (a view into the request's header).
std::optional<std::string_view> request_cookie(const Request& request, std::string_view name);
// One "Set-Cookie" value.
std::string cookie_header(const Cookie& cookie);
// Its length, and the same written at `at`, which has room for it: the end of what it wrote.
std::size_t cookie_header_size(const Cookie& cookie);
char* write_cookie_header(char* at, const Cookie& cookie);
// Printable ASCII only (0x20-0x7e), for a status line's reason phrase.
std::string printable_reason(std::string_view reason);

// Whether a content type names a body that parse_form reads.
bool is_form(std::string_view content_type);
// Whether a text holds CR, LF or NUL (it would split a header).
bool has_line_break(std::string_view text);

}  // namespace mv::http
