#pragma once
// Work handed off the web loop to a thread of its own, and its answer awaited on the loop:
// the thread holds nothing of the loop; it wakes the waiting coroutine through a post to the
// loop, made only while the loop exists (a service of the loop says when it goes), so a job
// that ends after the loop stopped touches nothing that is gone. Header only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mv::offloop {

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

inline std::shared_ptr<LoopLife> life_of(const boost::asio::any_io_executor& ex) {
    return boost::asio::use_service<LoopWatch>(boost::asio::query(ex, boost::asio::execution::context)).life;
}

// The answer of a job to one waiter.
template <class R>
struct Pending {
    enum class State { queued, running, finished, given_up };
    std::mutex m;
    State state = State::queued;  // under m
    bool requester_gone = false;  // under m
    // Set by whoever answers, before the loop is woken; read on the loop after.
    std::optional<R> value;
    std::exception_ptr error;
    // On the loop only.
    bool done = false;
    boost::asio::steady_timer* wake = nullptr;  // the waiting coroutine's, while it waits
};

// Clears the waiter's timer from its pending answer on every way out of the waiter.
template <class R>
struct Unhook {
    Pending<R>& pending;
    ~Unhook() { pending.wake = nullptr; }
};

// Wakes the coroutine waiting for `pending` on its loop, while that loop exists.
template <class R>
void wake_up(const std::shared_ptr<Pending<R>>& pending, const std::shared_ptr<LoopLife>& life,
             const boost::asio::any_io_executor& ex) {
    std::lock_guard lock(life->m);
    if (!life->alive) return;
    boost::asio::post(ex, [pending] {
        pending->done = true;
        // Expiring (not cancelling) also wakes a wait that has not started yet.
        if (pending->wake) pending->wake->expires_at(boost::asio::steady_timer::time_point::min());
    });
}

// Throws the answer's error, taken out of `pending`: the waiting thread alone holds it.
template <class R>
void rethrow_taken(Pending<R>& pending) {
    if (pending.error) std::rethrow_exception(std::exchange(pending.error, nullptr));
}

// Waits on the loop until `pending` is answered.
template <class R>
boost::asio::awaitable<R> answer_of(const std::shared_ptr<Pending<R>>& pending, boost::asio::steady_timer& wake) {
    while (!pending->done) {
        wake.expires_at(boost::asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    rethrow_taken(*pending);
    co_return std::move(*pending->value);
}

}  // namespace mv::offloop
