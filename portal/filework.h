#pragma once
// Pairing-file work off the web loop: a handler hands a job to the file's own worker
// (pairingfile::post, or post_write for a write committed with the writes waiting beside
// it) and resumes on its loop with the answer; meanwhile the loop serves the other
// requests, whatever the job waits for (a file another program locks, a backup copy
// holding the file's glock). The worker wakes the waiting handler as web/offloop.h says.
//
// A write's wait counts from the request's arrival: a job still waiting its turn at its
// deadline, or whose requester has gone, is given up and never run. Reads of one key are
// shared by the requests that wait for them (shared_read). Turns bounds what one requester
// (an address) hands to the workers at a time.
#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "eventdb/pairingfile.h"
#include "web/offloop.h"

namespace mv::filework {

namespace detail {

using offloop::answer_of;
using offloop::life_of;
using offloop::LoopLife;
using offloop::Pending;
using offloop::rethrow_taken;
using offloop::Unhook;
using offloop::wake_up;

using Clock = std::chrono::steady_clock;

inline pairingfile::FileError not_done(const std::string& file, const std::string& why) {
    return pairingfile::FileError(pairingfile::Trouble::busy, file, "fichier occupé: " + file + " (" + why + ")");
}

// A copy of `error` made on this thread, for one waiter: no exception object is shared by
// two threads, as the thread that inspects one also destroys it (its count is not one a race
// checker sees). Errors other than the pairing file's and the driver's arrive as their text.
inline std::exception_ptr own_copy(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const pairingfile::FileError& e) {
        return std::make_exception_ptr(pairingfile::FileError(e.trouble(), e.file(), std::string(e.what())));
    } catch (const pairingfile::CheckFailed& e) {
        return std::make_exception_ptr(pairingfile::CheckFailed(std::string(e.what())));
    } catch (const db_busy& e) {
        return std::make_exception_ptr(db_busy(std::string(e.what())));
    } catch (const db_error& e) {
        return std::make_exception_ptr(db_error(std::string(e.what())));
    } catch (const std::bad_alloc&) {
        return std::make_exception_ptr(std::bad_alloc());
    } catch (const std::exception& e) {
        return std::make_exception_ptr(std::runtime_error(std::string(e.what())));
    } catch (...) {
        return std::make_exception_ptr(std::runtime_error("unknown error"));
    }
}

// Requests waiting for one read of a key: the first one posts the read, those that come
// before it begins are answered by it, and those that come after wait for the next one.
template <class R>
class SharedReads {
public:
    static SharedReads& instance() {
        static SharedReads reads;
        return reads;
    }

    void join(const std::string& worker, const std::string& key, std::function<R()>& work,
              std::shared_ptr<Pending<R>> pending, const boost::asio::any_io_executor& ex) {
        std::lock_guard lock(m_);
        Waiter me{ex, life_of(ex), std::move(pending)};
        auto& flight = waiting_[key];
        if (flight) {
            flight->waiters.push_back(std::move(me));
            return;
        }
        flight = std::make_shared<Flight>();
        flight->waiters.push_back(std::move(me));
        auto made = flight;
        try {
            // Bounded by the connections that wait (one flight per key at a time).
            pairingfile::post(
                worker,
                [this, key, made, work = std::move(work)] {
                    const auto waiters = begin(key, made);
                    std::optional<R> value;
                    std::exception_ptr error;
                    try {
                        value.emplace(work());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    for (const Waiter& w : waiters) answer(w, value, error);
                },
                [this, key, made, worker] {
                    const auto error = std::make_exception_ptr(not_done(worker, "arrêt en cours"));
                    for (const Waiter& w : begin(key, made)) answer(w, std::nullopt, error);
                },
                false);
        } catch (...) {
            waiting_.erase(key);
            throw;
        }
    }

private:
    struct Waiter {
        boost::asio::any_io_executor ex;
        std::shared_ptr<LoopLife> life;
        std::shared_ptr<Pending<R>> pending;
    };
    struct Flight {
        std::vector<Waiter> waiters;
    };

    // The read begins: no one joins it any more.
    std::vector<Waiter> begin(const std::string& key, const std::shared_ptr<Flight>& flight) {
        std::lock_guard lock(m_);
        const auto it = waiting_.find(key);
        if (it != waiting_.end() && it->second == flight) waiting_.erase(it);
        return std::move(flight->waiters);
    }

    static void answer(const Waiter& w, const std::optional<R>& value, const std::exception_ptr& error) {
        if (value) w.pending->value.emplace(*value);
        if (error) w.pending->error = own_copy(error);
        wake_up(w.pending, w.life, w.ex);
    }

    std::mutex m_;
    std::map<std::string, std::shared_ptr<Flight>> waiting_;  // flights not begun, by key
};

}  // namespace detail

using Clock = detail::Clock;

// The wait left until `deadline`, never below zero.
inline pairingfile::Wait wait_left(Clock::time_point deadline) {
    return std::max(pairingfile::Wait(0), std::chrono::ceil<pairingfile::Wait>(deadline - Clock::now()));
}

// Runs `work` on the worker of the pairing file `file` and answers its result (or throws
// its exception) on the caller's loop. `work` runs on another thread: it must capture
// values, never the request; it gets the wait left until `deadline` and whether it is
// still wanted (to hand to the owner's write). A job not begun by `deadline`, or whose
// requester is `gone` (asked on the loop, every tenth of a second), is never run: the
// caller gets FileError(busy). A job begun runs to its end, within the wait it was given;
// once its requester has gone it stops before its next try. Throws FileError(busy) at once
// when the file's worker has too many jobs waiting.
template <class R>
boost::asio::awaitable<R> on_file_worker(const std::string& file,
                                         std::function<R(pairingfile::Wait, const pairingfile::Wanted&)> work,
                                         Clock::time_point deadline, std::function<bool()> gone = {}) {
    namespace asio = boost::asio;
    using State = typename detail::Pending<R>::State;
    constexpr auto kPoll = std::chrono::milliseconds(100);
    const auto ex = co_await asio::this_coro::executor;
    auto life = detail::life_of(ex);
    auto pending = std::make_shared<detail::Pending<R>>();
    asio::steady_timer wake(ex);
    pending->wake = &wake;
    const detail::Unhook<R> unhook{*pending};
    pairingfile::post(
        file,
        [pending, life, ex, deadline, file, work = std::move(work)] {
            bool run = false;
            {
                std::lock_guard lock(pending->m);
                if (pending->state == State::given_up) return;
                run = Clock::now() < deadline;
                pending->state = run ? State::running : State::finished;
            }
            if (!run) {
                pending->error = std::make_exception_ptr(detail::not_done(file, "attente trop longue"));
            } else {
                const pairingfile::Wanted wanted = [pending] {
                    std::lock_guard lock(pending->m);
                    return !pending->requester_gone;
                };
                try {
                    pending->value.emplace(work(wait_left(deadline), wanted));
                } catch (...) {
                    pending->error = std::current_exception();
                }
            }
            detail::wake_up(pending, life, ex);
        },
        [pending, life, ex, file] {
            {
                std::lock_guard lock(pending->m);
                if (pending->state == State::given_up) return;
                pending->state = State::finished;
            }
            pending->error = std::make_exception_ptr(detail::not_done(file, "arrêt en cours"));
            detail::wake_up(pending, life, ex);
        });
    // While the job waits its turn, the handler gives it up at the deadline or when its
    // requester has gone; once begun, it waits for its end.
    bool watching = static_cast<bool>(gone);
    while (!pending->done) {
        const bool left = watching && gone();
        bool queued = false;
        {
            std::lock_guard lock(pending->m);
            if (left) pending->requester_gone = true;
            queued = pending->state == State::queued;
            if (queued && (left || Clock::now() >= deadline)) {
                pending->state = State::given_up;
                throw detail::not_done(file, left ? "demande abandonnée" : "attente trop longue");
            }
        }
        if (left) watching = false;
        auto until = asio::steady_timer::time_point::max();
        if (queued) until = deadline;
        if (watching) until = std::min(until, Clock::now() + kPoll);
        wake.expires_at(until);
        boost::system::error_code ignored;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    detail::rethrow_taken(*pending);
    co_return std::move(*pending->value);
}

// A write of the pairing file `file` as write_on_file runs it. Its parts run on the file's
// worker and must capture values, never the request.
template <class R>
struct FileWrite {
    std::string file;
    // As the batch takes the write, before its transaction (what the write builds on, read
    // as the file is before it). Optional.
    std::function<void()> prepare;
    // In the batch's transaction, again at each try: the statements, the outcome (a fresh R
    // each time) and the audit line of the change it made, none when it changed nothing.
    std::function<std::optional<std::string>(pairingfile::Session&, R&)> apply;
    // Once its change and its line are on the disk, in commit order, before the writes of
    // the commit are answered: the outcome and the file's versions around the commit;
    // `after_others`: made on top of the changes before it in the same commit (see
    // pairingfile::Write::committed: what it keeps is kept once they all have). Optional.
    std::function<void(const R&, const pairingfile::WriteSpan&, bool after_others)> committed;
};

namespace detail {

// The owner's write of `write`, answering `pending` on the loop of `ex`.
template <class R>
pairingfile::Write write_job(FileWrite<R> write, const std::shared_ptr<Pending<R>>& pending,
                             const std::shared_ptr<LoopLife>& life, const boost::asio::any_io_executor& ex,
                             Clock::time_point deadline) {
    using State = typename Pending<R>::State;
    const std::string file = write.file;
    auto outcome = std::make_shared<R>();
    pairingfile::Write job;
    job.deadline = deadline;
    job.wanted = [pending] {
        std::lock_guard lock(pending->m);
        return !pending->requester_gone;
    };
    job.start = [pending, life, ex, deadline, file, prepare = std::move(write.prepare)] {
        {
            std::lock_guard lock(pending->m);
            if (pending->state == State::given_up) return false;
            if (Clock::now() < deadline) {
                pending->state = State::running;
            } else {
                pending->state = State::finished;
                pending->error = std::make_exception_ptr(not_done(file, "attente trop longue"));
            }
        }
        if (pending->error) {
            wake_up(pending, life, ex);
            return false;
        }
        if (prepare) prepare();
        return true;
    };
    job.apply = [outcome, apply = std::move(write.apply)](pairingfile::Session& session) {
        *outcome = R{};
        return apply(session, *outcome);
    };
    if (write.committed) {
        job.committed = [outcome, committed = std::move(write.committed)](const pairingfile::WriteEnd& end) {
            if (end.span) committed(*outcome, *end.span, end.after_others);
        };
    }
    job.done = [pending, life, ex, outcome](const pairingfile::WriteEnd& end) {
        if (end.error)
            pending->error = own_copy(end.error);
        else
            pending->value.emplace(std::move(*outcome));
        wake_up(pending, life, ex);
    };
    job.not_run = [pending, life, ex, file] {
        {
            std::lock_guard lock(pending->m);
            if (pending->state == State::given_up) return;
            pending->state = State::finished;
        }
        pending->error = std::make_exception_ptr(not_done(file, "arrêt en cours"));
        wake_up(pending, life, ex);
    };
    return job;
}

}  // namespace detail

// Runs `write` on the worker of its file, committed together with the writes waiting
// there (pairingfile::post_write), and answers its outcome on the caller's loop once its
// commit and its audit line are on the disk; throws what ended it otherwise (nothing of it
// is written then). Like on_file_worker: a write not begun by `deadline`, or whose
// requester is `gone` (asked on the loop every tenth of a second), is never run and the
// caller gets FileError(busy); once begun it ends within its wait, and stops before its
// next try once its requester has gone. Throws FileError(busy) at once when the file's
// worker has too many jobs waiting.
template <class R>
boost::asio::awaitable<R> write_on_file(FileWrite<R> write, Clock::time_point deadline,
                                        std::function<bool()> gone = {}) {
    namespace asio = boost::asio;
    using State = typename detail::Pending<R>::State;
    constexpr auto kPoll = std::chrono::milliseconds(100);
    const auto ex = co_await asio::this_coro::executor;
    auto life = detail::life_of(ex);
    auto pending = std::make_shared<detail::Pending<R>>();
    asio::steady_timer wake(ex);
    pending->wake = &wake;
    const detail::Unhook<R> unhook{*pending};
    const std::string file = write.file;
    pairingfile::post_write(file, detail::write_job<R>(std::move(write), pending, life, ex, deadline));
    // While the write waits its turn, the handler gives it up at the deadline or when its
    // requester has gone; once begun, it waits for its end.
    bool watching = static_cast<bool>(gone);
    while (!pending->done) {
        const bool left = watching && gone();
        bool queued = false;
        {
            std::lock_guard lock(pending->m);
            if (left) pending->requester_gone = true;
            queued = pending->state == State::queued;
            if (queued && (left || Clock::now() >= deadline)) {
                pending->state = State::given_up;
                throw detail::not_done(file, left ? "demande abandonnée" : "attente trop longue");
            }
        }
        if (left) watching = false;
        auto until = asio::steady_timer::time_point::max();
        if (queued) until = deadline;
        if (watching) until = std::min(until, Clock::now() + kPoll);
        wake.expires_at(until);
        boost::system::error_code ignored;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    detail::rethrow_taken(*pending);
    co_return std::move(*pending->value);
}

// Answers `work` (a read of `key` on the worker `worker`) on the caller's loop, from the one
// read of that key that begins after this request came: requests that come together share
// it, and none is ever refused for their number, which the connections bound. Its arguments
// are its own: the coroutine may begin after the caller's objects are gone.
template <class R>
boost::asio::awaitable<R> shared_read(std::string worker, std::string key, std::function<R()> work) {
    namespace asio = boost::asio;
    const auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<detail::Pending<R>>();
    asio::steady_timer wake(ex);
    pending->wake = &wake;
    const detail::Unhook<R> unhook{*pending};
    detail::SharedReads<R>::instance().join(worker, key, work, pending, ex);
    co_return co_await detail::answer_of(pending, wake);
}

// Turns of the requesters (an address each) at work handed to the workers: at most `share`
// requests of one requester hold a turn at a time; its others wait for one on their loops,
// first come first served. However many connections one requester opens, it then puts at
// most `share` jobs ahead of another's. The waiting requests are bounded by the
// connections; a requester holding and awaiting nothing has no entry. Thread-safe, for
// requests on any number of loops.
class Turns {
    struct Waiter {
        std::shared_ptr<detail::Pending<bool>> pending = std::make_shared<detail::Pending<bool>>();
        boost::asio::any_io_executor ex;
        std::shared_ptr<detail::LoopLife> life;
        bool given = false;  // under the turns' lock
    };

public:
    // A turn held, given back when it goes.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept
            : turns_(std::exchange(other.turns_, nullptr)), requester_(std::move(other.requester_)) {}
        Turn& operator=(Turn&& other) noexcept {
            if (this != &other) {
                release();
                turns_ = std::exchange(other.turns_, nullptr);
                requester_ = std::move(other.requester_);
            }
            return *this;
        }
        ~Turn() { release(); }

    private:
        friend class Turns;
        Turn(Turns* turns, std::string requester) : turns_(turns), requester_(std::move(requester)) {}
        void release() {
            if (turns_) std::exchange(turns_, nullptr)->give_back(requester_);
        }
        Turns* turns_ = nullptr;
        std::string requester_;
    };

    explicit Turns(std::size_t share) : share_(std::max<std::size_t>(share, 1)) {}
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // A turn of `requester`, at once while it holds fewer than `share` and none of its
    // requests waits, else when the turns before it have been given back. A request whose
    // wait ends without the turn (its loop stopped) takes nothing.
    boost::asio::awaitable<Turn> take(std::string requester) {
        namespace asio = boost::asio;
        const auto ex = co_await asio::this_coro::executor;
        auto me = std::make_shared<Waiter>();
        {
            std::lock_guard lock(m_);
            Line& line = lines_[requester];
            if (line.held < share_ && line.waiting.empty()) {
                ++line.held;
                me->given = true;
            } else {
                me->ex = ex;
                me->life = detail::life_of(ex);
                line.waiting.push_back(me);
            }
        }
        // From here the turn is given back (or the place in the line left) on every way out.
        Turn turn(this, requester);
        struct Leave {
            Turns& turns;
            const std::shared_ptr<Waiter>& me;
            Turn& turn;
            ~Leave() {
                if (!turn.turns_) return;
                if (!turns.leave(turn.requester_, me)) turn.turns_ = nullptr;
            }
        } leave{*this, me, turn};
        if (!me->given) {
            asio::steady_timer wake(ex);
            me->pending->wake = &wake;
            const detail::Unhook<bool> unhook{*me->pending};
            co_await detail::answer_of(me->pending, wake);
        }
        co_return std::move(turn);
    }

    // Requests of `requester` holding a turn, and waiting for one.
    std::pair<std::size_t, std::size_t> of(const std::string& requester) const {
        std::lock_guard lock(m_);
        const auto it = lines_.find(requester);
        return it == lines_.end() ? std::pair<std::size_t, std::size_t>{0, 0}
                                  : std::pair{it->second.held, it->second.waiting.size()};
    }

private:
    struct Line {
        std::size_t held = 0;
        std::deque<std::shared_ptr<Waiter>> waiting;
    };

    // The next waiting request of the line gets the turn given back.
    void give_back(const std::string& requester) {
        std::lock_guard lock(m_);
        const auto it = lines_.find(requester);
        if (it == lines_.end()) return;
        Line& line = it->second;
        --line.held;
        if (!line.waiting.empty()) {
            const auto next = std::move(line.waiting.front());
            line.waiting.pop_front();
            next->given = true;
            ++line.held;
            next->pending->value.emplace(true);
            // When its loop has gone, so has its wait: the turn comes back through leave.
            detail::wake_up(next->pending, next->life, next->ex);
        }
        if (line.held == 0 && line.waiting.empty()) lines_.erase(it);
    }

    // A wait ended before its turn was taken up: out of the line, or, when the turn was
    // given meanwhile, whether it is to be given back (true).
    bool leave(const std::string& requester, const std::shared_ptr<Waiter>& me) {
        std::lock_guard lock(m_);
        if (me->given) return true;
        const auto it = lines_.find(requester);
        if (it == lines_.end()) return false;
        Line& line = it->second;
        std::erase(line.waiting, me);
        if (line.held == 0 && line.waiting.empty()) lines_.erase(it);
        return false;
    }

    const std::size_t share_;
    mutable std::mutex m_;
    std::map<std::string, Line> lines_;
};

}  // namespace mv::filework
