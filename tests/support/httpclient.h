#pragma once
// A raw HTTP/1.1 client for the servers the tests start on 127.0.0.1: the request goes out
// byte for byte as given, the replies are read with Boost.Beast's parser.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mvtest {

struct HttpAnswer {
    int status = 0;
    std::string reason;
    std::string body;
    std::map<std::string, std::string> headers;  // last value of each, names lower-case
    std::vector<std::string> set_cookies;        // every Set-Cookie value, in order

    std::string location() const;
    bool has(const std::string& piece) const { return body.find(piece) != std::string::npos; }
    // The Set-Cookie value that sets `name`, if any.
    std::optional<std::string> set_cookie(const std::string& name) const;
};

// Sends `raw` to 127.0.0.1:`port` and reads `replies` replies from the same connection;
// `head` reads them as replies to HEAD (no body). Throws when the exchange fails.
std::vector<HttpAnswer> http_exchange(unsigned short port, const std::string& raw, std::size_t replies = 1,
                                      bool head = false);

// One request with "Connection: close": `extra_headers` are whole lines ("Name: value\r\n");
// a Content-Length is sent with a body and with every POST.
std::string http_request_text(const std::string& method, const std::string& target,
                              const std::string& extra_headers = "", const std::string& body = "");
HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& extra_headers = "", const std::string& body = "");

}  // namespace mvtest
