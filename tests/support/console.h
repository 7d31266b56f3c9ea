#pragma once
// What reaches the console sinks while a capture lives (lines written by other threads
// included). Header-only: a test that uses it already links the console sink's library.
#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/console.h"

namespace mvtest {

class ConsoleCapture {
public:
    // Which sinks are taken over: standard output alone, both into one text, or both
    // kept apart (err_text()).
    enum Streams { out_only, out_and_err, out_and_err_apart };

    explicit ConsoleCapture(Streams streams = out_only) : streams_(streams) {
        mv::set_console_out([this](std::string_view t) { out_ += t; });
        if (streams_ == out_and_err) mv::set_console_err([this](std::string_view t) { out_ += t; });
        if (streams_ == out_and_err_apart) mv::set_console_err([this](std::string_view t) { err_ += t; });
    }
    ~ConsoleCapture() {
        mv::set_console_out({});
        if (streams_ != out_only) mv::set_console_err({});
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Writers run under goutlock: reading under it sees whole writes only.
    std::string text() const {
        std::lock_guard lock(mv::goutlock());
        return out_;
    }
    std::string err_text() const {
        std::lock_guard lock(mv::goutlock());
        return err_;
    }
    void clear() {
        std::lock_guard lock(mv::goutlock());
        out_.clear();
        err_.clear();
    }

    // The text's lines without their line breaks; an unfinished last line counts.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool has(std::string_view piece) const { return text().find(piece) != std::string::npos; }
    bool has_line(std::string_view line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool has_line_starting(std::string_view prefix) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }

private:
    Streams streams_;
    std::string out_;
    std::string err_;
};

}  // namespace mvtest
