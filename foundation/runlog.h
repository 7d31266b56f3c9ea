#pragma once
// The run log: a text file to which the system appends time-stamped entries (the audit
// trail of pairing-file changes and copies of chosen console messages). Until init_log
// names a file there is no run log: entries are dropped and trc only prints.
#include <ctime>
#include <string>
#include <string_view>

namespace mv {

// Sets the run log path; the empty text turns the run log off. The path is used as
// given (a relative one is relative to the working folder at each entry); the file is
// neither checked nor touched here.
void init_log(std::string fname);

// The current run log path, empty when there is none.
std::string get_log_filename();

// Appends one entry: a line break, the local time "%d/%m/%Y, %H:%M:%S", ", " and the
// message unchanged. Does nothing without a run log. Throws std::system_error when the
// file cannot be opened for appending or written.
void trace_log(std::string_view message);

// Writes the message as one console line on standard output, then trace_log(message).
// The console line is written even when the entry then fails.
void trc(std::string_view message);

// The text of one entry for the given local time (what trace_log appends).
std::string log_entry_text(const std::tm& local_time, std::string_view message);

}  // namespace mv
