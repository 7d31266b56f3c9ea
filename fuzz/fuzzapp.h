#pragma once
// The targets that ask the HTTP application a request, as the server would.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "web/httpd.h"

namespace mvfuzz {

// The reply of `app` to `request`, its handler run to the end on a loop of its own.
inline mv::http::Reply handled(mv::http::HttpApp& app, mv::http::Request& request) {
    boost::asio::io_context loop;
    std::optional<mv::http::Reply> reply;
    std::exception_ptr error;
    boost::asio::co_spawn(loop, app.handle(request), [&](std::exception_ptr e, mv::http::Reply r) {
        if (e)
            error = e;
        else
            reply.emplace(std::move(r));
    });
    loop.run();
    if (error) std::rethrow_exception(error);
    return std::move(*reply);
}

}  // namespace mvfuzz
