#pragma once
// The server adapter: the one object through which the web facade reaches the HTTP server
// (replies, routes, static folders, request values, cookies). The web server makes one and
// attaches it to the web context as `bridge`.
#include "web/httpcore.h"

namespace mv::http {

class httpdBridge : public HttpdBridgeApi {
public:
    void stop_server(AppBase& app) override;
    [[noreturn]] void raise_exception(const std::string& data) override;
    Reply html(std::string data) override;
    Reply json(const Value& data) override;
    Reply text(std::string data) override;
    boost::asio::awaitable<Reply> file(std::filesystem::path fname) override;
    Reply redirect(std::string url) override;
    void add_route(Handler handler, std::string uri, Methods methods, std::optional<std::string> name) override;
    void add_route_path(Handler handler, std::string uri, Methods methods, std::optional<std::string> name) override;
    std::string get_parm_path(const Request& request, std::optional<std::string> page_path) override;
    boost::asio::awaitable<std::optional<std::string>> get_post(Request& request, std::string parm) override;
    std::string get_id(const Request& request) override;
    void static_(std::string uri, std::filesystem::path folder, std::string name) override;
    std::optional<std::string> get_args(const Request& request, std::string name, int index,
                                        std::optional<std::string> defval) override;
    void set_cookie(Reply& owner, std::string cookie_var, std::string value, std::string same_site) override;
    std::optional<std::string> get_cookie(const Request& owner, std::string cookie_var) override;
    void del_cookie(Reply& owner, std::string cookie_var) override;
};

}  // namespace mv::http
