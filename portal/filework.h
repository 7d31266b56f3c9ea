#pragma once
// Pairing-file work off the web loop: a handler hands a job to the file's own worker
// (pairingfile::post) and resumes on its loop with the answer; meanwhile the loop serves
// the other requests, whatever the job waits for (a file another program locks, a backup
// copy holding glock).
//
// The worker holds nothing of the loop: it wakes the waiting handler through a post to the
// loop, made only while the loop exists (a service of the loop says when it goes), so a
// job that ends after the server stopped touches nothing that is gone.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "eventdb/pairingfile.h"

namespace mv::filework {

namespace detail {

// Whether the loop still exists; read and changed under `m`.
struct LoopLife {
    std::mutex m;
    bool alive = true;
};

// A service of the loop: shut down when the loop goes, before its queued work is dropped.
class LoopWatch : public boost::asio::execution_context::service {
public:
    using key_type = LoopWatch;
    static inline boost::asio::execution_context::id id;

    explicit LoopWatch(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx), life(std::make_shared<LoopLife>()) {}

    const std::shared_ptr<LoopLife> life;

private:
    void shutdown() override {
        std::lock_guard lock(life->m);
        life->alive = false;
    }
};

template <class R>
struct Pending {
    std::optional<R> value;
    std::exception_ptr error;
    boost::asio::steady_timer* wake = nullptr;  // the waiting handler's, used on the loop only
};

}  // namespace detail

// Runs `work` on the worker of the pairing file `file` and answers its result (or throws
// its exception) on the caller's loop. `work` runs on another thread: it must capture
// values, never the request. Throws FileError(busy) at once when the file's worker has too
// many jobs waiting.
template <class R>
boost::asio::awaitable<R> on_file_worker(const std::string& file, std::function<R()> work) {
    namespace asio = boost::asio;
    const auto ex = co_await asio::this_coro::executor;
    auto life = asio::use_service<detail::LoopWatch>(asio::query(ex, asio::execution::context)).life;
    auto pending = std::make_shared<detail::Pending<R>>();
    asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
    pending->wake = &wake;
    pairingfile::post(file, [pending, life, ex, work = std::move(work)] {
        try {
            pending->value.emplace(work());
        } catch (...) {
            pending->error = std::current_exception();
        }
        std::lock_guard lock(life->m);
        if (life->alive) {
            // Expiring (not cancelling) also wakes a wait that has not started yet.
            asio::post(ex, [pending] { pending->wake->expires_at(asio::steady_timer::time_point::min()); });
        }
    });
    boost::system::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (pending->error) std::rethrow_exception(pending->error);
    co_return std::move(*pending->value);
}

}  // namespace mv::filework
