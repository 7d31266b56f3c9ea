// The turns of the requesters at the workers' work (filework::Turns): one requester holds
// at most its share at a time, its other requests wait first come first served, another
// requester is never held up by it, and a wait that ends with its loop gives back or
// leaves what it had.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "portal/filework.h"

namespace {

namespace asio = boost::asio;
using mv::filework::Turns;
using Counts = std::pair<std::size_t, std::size_t>;

// Requests that take a turn on `loop`, then hold it until released.
class Holders {
public:
    Holders(asio::io_context& loop, Turns& turns) : loop_(loop), turns_(turns) {}

    // A request of `requester` named `name`; its turn, once taken, is held until release(name).
    void ask(const std::string& requester, const std::string& name) {
        auto hold = std::make_shared<asio::steady_timer>(loop_, asio::steady_timer::time_point::max());
        holds_.emplace_back(name, hold);
        asio::co_spawn(
            loop_,
            [](Turns& turns, std::string requester, std::string name, std::vector<std::string>& took,
               std::shared_ptr<asio::steady_timer> hold) -> asio::awaitable<void> {
                const auto turn = co_await turns.take(requester);
                took.push_back(name);
                boost::system::error_code ignored;
                co_await hold->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }(turns_, requester, name, took, hold),
            asio::detached);
    }
    void release(const std::string& name) {
        for (auto& [n, hold] : holds_)
            if (auto timer = hold.lock(); timer && n == name) timer->cancel();
    }

    std::vector<std::string> took;

private:
    asio::io_context& loop_;
    Turns& turns_;
    // The requests' own, which go with them (and with their loop).
    std::vector<std::pair<std::string, std::weak_ptr<asio::steady_timer>>> holds_;
};

TEST(Turns, ARequesterHoldsItsShareAndTheOthersWaitInTheirOrder) {
    Turns turns(2);
    asio::io_context loop;
    Holders h(loop, turns);
    for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) h.ask("10.0.0.1", name);
    h.ask("10.0.0.2", "b1");
    loop.poll();
    EXPECT_EQ(h.took, (std::vector<std::string>{"a1", "a2", "b1"}));
    EXPECT_EQ(turns.of("10.0.0.1"), Counts(2, 3));
    EXPECT_EQ(turns.of("10.0.0.2"), Counts(1, 0));

    // Another requester's turn given back frees nothing for the first one.
    h.release("b1");
    loop.poll();
    EXPECT_EQ(h.took.size(), 3u);
    EXPECT_EQ(turns.of("10.0.0.2"), Counts(0, 0));

    h.release("a2");
    loop.poll();
    EXPECT_EQ(h.took.back(), "a3");
    EXPECT_EQ(turns.of("10.0.0.1"), Counts(2, 2));
    for (const char* name : {"a1", "a3", "a4", "a5"}) {
        h.release(name);
        loop.poll();
    }
    EXPECT_EQ(h.took, (std::vector<std::string>{"a1", "a2", "b1", "a3", "a4", "a5"}));
    EXPECT_EQ(turns.of("10.0.0.1"), Counts(0, 0));
}

// A request whose loop goes while it waits leaves the line; one whose turn was given while
// its loop no longer ran gives it back. Either way the requester's others get their turns.
TEST(Turns, AWaitEndedWithItsLoopKeepsNothing) {
    Turns turns(1);
    asio::io_context first;
    Holders holder(first, turns);
    holder.ask("10.0.0.1", "held");
    first.poll();
    ASSERT_EQ(holder.took.size(), 1u);
    {
        std::optional<asio::io_context> gone(std::in_place);
        Holders waiting(*gone, turns);
        waiting.ask("10.0.0.1", "left");
        gone->poll();
        EXPECT_EQ(turns.of("10.0.0.1"), Counts(1, 1));
        gone.reset();
        EXPECT_EQ(turns.of("10.0.0.1"), Counts(1, 0));
    }
    {
        std::optional<asio::io_context> gone(std::in_place);
        Holders waiting(*gone, turns);
        waiting.ask("10.0.0.1", "given");
        gone->poll();
        holder.release("held");
        first.poll();
        EXPECT_EQ(turns.of("10.0.0.1"), Counts(1, 0)) << "given to the waiting request";
        EXPECT_TRUE(waiting.took.empty());
        gone.reset();
    }
    EXPECT_EQ(turns.of("10.0.0.1"), Counts(0, 0));
    holder.ask("10.0.0.1", "after");
    first.restart();  // out of work since the first request ended
    first.poll();
    EXPECT_EQ(holder.took.back(), "after");
}

// Loops on several threads take and give back the turns of one requester: never more than
// its share at once, and every request has its turn.
TEST(Turns, LoopsOnSeveralThreadsShareOneRequestersTurns) {
    constexpr std::size_t kShare = 2;
    constexpr int kThreads = 4;
    constexpr int kRequests = 200;
    Turns turns(kShare);
    std::atomic<std::size_t> inside{0};
    std::atomic<std::size_t> most{0};
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            asio::io_context loop;
            for (int i = 0; i < kRequests; ++i) {
                asio::co_spawn(
                    loop,
                    [&]() -> asio::awaitable<void> {
                        const auto turn = co_await turns.take("10.0.0.1");
                        const std::size_t now = ++inside;
                        for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                        }
                        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(50));
                        co_await pause.async_wait(asio::use_awaitable);
                        --inside;
                        ++served;
                    },
                    asio::detached);
            }
            loop.run();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(served.load(), kThreads * kRequests);
    EXPECT_LE(most.load(), kShare);
    EXPECT_EQ(most.load(), kShare) << "the share is used";
    EXPECT_EQ(turns.of("10.0.0.1"), Counts(0, 0));
}

}  // namespace
