#pragma once
// Handler module "ronde" (a plug-in found by the page kit): the round page, the round feed
// with the players' references, a fixed test feed, a greeting, and the result entry by
// board ("/mod/ronde.update", "/mod/ronde.force").
//
// Nothing links this module: the page kit reaches its functions through the exported
//     extern "C" const mv::HandlerTable* mirvane_handler_table();
// This header is shared by the module's own sources.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/value.h"
#include "web/httpcore.h"

namespace mv::roundpages {

inline constexpr const char* FEED_FORMAT = "1.1";
inline constexpr const char* FEED_PREFIX = "/mod/ronde.tbl/";
inline constexpr const char* PAGE_URI = "/mod/ronde.page";
inline constexpr const char* PAGE_TEMPLATE = "struct.htm";
inline constexpr const char* PAGE_ZONES = "ronde.zone.htm";
inline constexpr const char* TEST_TRN_ID = "OpenC";
inline constexpr int TEST_ROUND = 6;

// (round, identifier) from the segments of a page or feed path: round 0 and no identifier
// unless the first / second segment is there and not empty. A round segment that is not
// a decimal whole number throws std::invalid_argument.
std::pair<int, std::optional<std::string>> ya_helper_get_param(const std::vector<std::string>& segments);

// The same pair, the default identifier being the "Title" of the first entry of
// list_db["extra"].
std::pair<int, std::optional<std::string>> helper_get_param(const Value& list_db,
                                                            const std::vector<std::string>& segments);

// Round page, round feed, test feed and greeting.
boost::asio::awaitable<http::Reply> hreq_page(http::Request& request, std::string rest);
boost::asio::awaitable<http::Reply> hreq_tbl(http::Request& request, std::string rest);
boost::asio::awaitable<http::Reply> hreq_tbl0(http::Request& request, std::string rest);
boost::asio::awaitable<http::Reply> hreq_module(http::Request& request, std::string rest);

// Result entry of one board from the query values Ref1, Ref2, TrnID, rnd and result:
// hreq_update writes a first result, hreq_force corrects or removes one. Both answer
// {"v1": "1", "data": {}} when the codes were written, else {"v1": "1", "data":
// {"error": <reason>}}. The module's table puts both behind the login check.
boost::asio::awaitable<http::Reply> hreq_update(http::Request& request, std::string rest);
boost::asio::awaitable<http::Reply> hreq_force(http::Request& request, std::string rest);

}  // namespace mv::roundpages
