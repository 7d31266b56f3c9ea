#pragma once
// An HTTP application with its adapter on the web context, served on a loopback port by a
// thread of its own once start() is called; stopped, joined and taken off the context at
// the end of the test.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/singletons.h"
#include "web/httpd.h"
#include "web/reqbridge.h"

namespace mvtest {

class LoopbackServer : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_shared<mv::http::HttpApp>(middlewares(), static_steps());
        mv::CTX().app = std::shared_ptr<mv::http::AppBase>(app_);
        mv::CTX().bridge = std::shared_ptr<mv::http::HttpdBridgeApi>(std::make_shared<mv::http::httpdBridge>());
        bridge_ = mv::http::ctx_bridge();
    }
    void TearDown() override {
        if (thread_.joinable()) {
            boost::asio::post(loop_, [this] {
                server_->stop();
                loop_.stop();
            });
            thread_.join();
        }
        server_.reset();
        mv::CTX().app.reset();
        mv::CTX().bridge.reset();
    }
    // The application's request steps, asked once before each test.
    virtual std::vector<mv::http::Middleware> middlewares() { return {}; }
    virtual std::optional<mv::http::StaticSteps> static_steps() { return std::nullopt; }

    // `configure` sets the server's limits before it listens.
    void start(const std::function<void(mv::http::HttpServer&)>& configure = {}) {
        server_ = std::make_unique<mv::http::HttpServer>(loop_, *app_);
        if (configure) configure(*server_);
        server_->listen("127.0.0.1", 0);
        port_ = server_->port();
        thread_ = std::thread([this] { loop_.run(); });
    }

    std::shared_ptr<mv::http::HttpApp> app_;
    std::shared_ptr<mv::http::HttpdBridgeApi> bridge_;
    boost::asio::io_context loop_;
    std::unique_ptr<mv::http::HttpServer> server_;
    std::thread thread_;
    unsigned short port_ = 0;
};

}  // namespace mvtest
