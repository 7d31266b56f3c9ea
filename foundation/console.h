#pragma once
// The one process-wide console: every console line of the system (out, trc, dprint, banners)
// goes through here, so standard output can be pointed at the log file or the window pane.
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mv {

// Receives raw text (line breaks included) for one stream.
using ConsoleWriter = std::function<void(std::string_view)>;

// The console-line lock (`goutlock`): taken by every console line, before any writer lock.
std::mutex& goutlock();

// Writes `text` and a line break to the current standard output, holding goutlock.
void console_line(std::string_view text);
// Same for the standard error stream.
void console_err_line(std::string_view text);
// A line for the operator at the terminal: written as console_err_line writes it, and also
// to the process's real standard error when the console has been pointed elsewhere (the
// log file), so that it reaches both.
void console_alert_line(std::string_view text);
// A line for the operator's eyes only: on the process's real standard error, never through a
// console sink (the log file, the window's pane), for what must not be kept, as a one-time code.
void terminal_line(std::string_view text);
// Told, under goutlock, after each alert line has been written (the log's syncing puts it on
// the disk at once); an empty listener tells nobody.
void set_console_alert_listener(std::function<void()> listener);
// Writes raw text to the current standard output, holding goutlock.
void console_write(std::string_view text);
void console_err_write(std::string_view text);

// A failure whose line the operator has already read on the terminal (console_alert_line):
// the program ends with it and says nothing more.
class ToldFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Points a stream at a writer; an empty writer restores the real stream.
// Writers run under goutlock and must not write console lines themselves.
void set_console_out(ConsoleWriter writer);
void set_console_err(ConsoleWriter writer);
// Points standard output at `writer` as well as where it goes now (its writer, else the
// real stream): each piece goes there first, then to `writer`, so both keep one order.
void tee_console_out(ConsoleWriter writer);

}  // namespace mv
