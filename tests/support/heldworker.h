#pragma once
// A worker of the pairing files' owner (a file's, or any key's) held busy by a job of the
// test's own until the test lets it go: what is posted to that worker meanwhile waits
// behind it.
#include <future>
#include <memory>
#include <string>

#include "eventdb/pairingfile.h"

namespace mvtest {

class HeldWorker {
public:
    // Posts the holding job to the worker of `key` and returns once that job runs.
    explicit HeldWorker(const std::string& key) {
        auto running = std::make_shared<std::promise<void>>();
        auto started = running->get_future();
        mv::pairingfile::post(key, [running, released = released_] {
            running->set_value();
            released.wait();
        });
        started.wait();
    }
    HeldWorker(const HeldWorker&) = delete;
    HeldWorker& operator=(const HeldWorker&) = delete;
    ~HeldWorker() { let_go(); }

    // Ends the holding job (once; again is nothing).
    void let_go() {
        if (!open_) release_.set_value();
        open_ = true;
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool open_ = false;
};

}  // namespace mvtest
