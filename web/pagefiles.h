#pragma once
// Page files: the templates and zone files of the folder "html" (of the program folder, else
// of AppCtx.out_dir), filled through the request's page buffer.
#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/value.h"
#include "web/httpcore.h"

namespace mv {

// A name refused for a page file (outside the folder, or characters not allowed).
class PageFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A page name that may come from a URL: letters, digits, "_", "-" and "." (not first).
bool is_page_name(std::string_view name);

// The path of `file_name` in the folder `rep` of the program folder (the parent of
// AppCtx.app_dir), else of AppCtx.out_dir when nothing is there and out_dir is set.
// Throws PageFileError for an absolute name, a ".." or "." component, characters other
// than letters, digits, "_", "-", "." and "/", or a path that (symlinks followed) leaves
// the folder.
std::string search_filename(const http::AppBase& app, std::string_view rep, std::string_view file_name);
// The page template filled through the request's page buffer, as an HTML reply with its
// validators: an ETag from what it shows (no Last-Modified: a date cannot tell two texts of
// one second apart) and "Cache-Control: no-cache" (a browser asks each time).
boost::asio::awaitable<Reply> render_htmlfile(const http::AppBase& app, Request& req, std::string html_fname,
                                              Value extra = Value::object());
// Reads a zone file into the request's page buffer, line by line: a line beginning
// "!!zone:" names the current zone; the others are field-replaced and appended to it.
void load_zone_file(const http::AppBase& app, Request& req, const std::string& html_fname,
                    const Value& extra = Value::object());
// "pause.htm" with extra["STATUS"] = "PAUSE PAGE" (the caller's map is changed).
boost::asio::awaitable<Reply> render_pausepage(const http::AppBase& app, Request& req, Value& extra);
boost::asio::awaitable<Reply> render_pausepage(const http::AppBase& app, Request& req);

}  // namespace mv
