// A handler module for the dispatch tests: built under the fixed module name of the key
// "annonce", with one function of each kind the dispatch distinguishes.
#include <boost/asio/awaitable.hpp>

#include "web/pagekit.h"
#include "web/webfacade.h"

namespace {

using mv::http::Reply;
using mv::http::Request;

boost::asio::awaitable<Reply> answer(std::string what, std::string rest) {
    co_return mv::response_text(what + ":" + rest);
}

const mv::HandlerTable table = {
    {"hreq_module", {[](Request&, std::string rest) { return answer("module", rest); }}},
    {"hreq_text", {[](Request&, std::string rest) { return answer("text", rest); }}},
    {"other_handler", {[](Request&, std::string rest) { return answer("other", rest); }}},
    {"hreq_both", {[](Request&, std::string rest) { return answer("hreq_both", rest); }}},
    {"both_handler", {[](Request&, std::string rest) { return answer("both_handler", rest); }}},
    {"hreq_sync", {nullptr, false}},
    {"hreq_ctx", {[](Request& r, std::string) { return answer("ctx", r.ctx && r.ctx->zuuid ? "zuuid" : "none"); }}},
};

}  // namespace

extern "C" const mv::HandlerTable* mirvane_handler_table() { return &table; }
