#pragma once
// A shared pointer that several threads read and replace: each load and store holds the
// box's own lock for the copy only. Header-only: every library may use it.
#include <memory>
#include <mutex>
#include <utility>

namespace mv {

template <class T>
class GuardedPtr {
public:
    GuardedPtr() = default;
    explicit GuardedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
    GuardedPtr(const GuardedPtr&) = delete;
    GuardedPtr& operator=(const GuardedPtr&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // The value replaced goes after the lock is released (its destructor may take long).
    void store(std::shared_ptr<T> value) {
        {
            std::lock_guard lock(mutex_);
            value_.swap(value);
        }
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace mv
