/*
 * Sends console text to an installed writer or, without one, to the real stream, flushed at once.
 * The writers and the alert listener are shared state under the one goutlock mutex. That mutex is
 * not recursive, so code holding it, including a writer or the listener, would deadlock by calling
 * the functions here that write or install.
 */
#include "foundation/console.h"

#include <cstdio>

namespace mv {
namespace {

struct Sinks {
    ConsoleWriter out;
    ConsoleWriter err;
    std::function<void()> alerted;
};

Sinks& sinks() {
    static Sinks s;
    return s;
}

void emit(const ConsoleWriter& writer, std::FILE* fallback, std::string_view text) {
    if (writer) {
        writer(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), fallback);
    std::fflush(fallback);
}

}  // namespace

std::mutex& goutlock() {
    static std::mutex m;
    return m;
}

void console_write(std::string_view text) {
    std::lock_guard lock(goutlock());
    emit(sinks().out, stdout, text);
}

void console_err_write(std::string_view text) {
    std::lock_guard lock(goutlock());
    emit(sinks().err, stderr, text);
}

void console_line(std::string_view text) {
    std::string line(text);
    // The break is added before writing so that text and break go out under one lock, with no
    // other thread's output between them.
    line += '\n';
    console_write(line);
}

void console_err_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    console_err_write(line);
}

void console_alert_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::lock_guard lock(goutlock());
    const ConsoleWriter& writer = sinks().err;
    // Only an installed writer is called here, without emit's fallback; the real stream is written
    // below in either case, so the line does not appear there twice.
    if (writer) writer(line);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (sinks().alerted) sinks().alerted();
}

void terminal_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::lock_guard lock(goutlock());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void set_console_alert_listener(std::function<void()> listener) {
    std::lock_guard lock(goutlock());
    sinks().alerted = std::move(listener);
}

void set_console_out(ConsoleWriter writer) {
    std::lock_guard lock(goutlock());
    sinks().out = std::move(writer);
}

void set_console_err(ConsoleWriter writer) {
    std::lock_guard lock(goutlock());
    sinks().err = std::move(writer);
}

void tee_console_out(ConsoleWriter writer) {
    std::lock_guard lock(goutlock());
    ConsoleWriter& out = sinks().out;
    // The earlier writer moves into the new one, so repeated calls nest and each target stays
    // served. If it was empty, emit falls back to the real stream. `writer` itself must not be
    // empty, as it is called unchecked.
    out = [first = std::move(out), then = std::move(writer)](std::string_view text) {
        emit(first, stdout, text);
        then(text);
    };
}

}  // namespace mv
