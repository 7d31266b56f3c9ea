#pragma once
// The run log: a text file to which the system appends time-stamped entries (the audit
// trail of pairing-file changes and copies of chosen console messages). Until init_log
// names a file there is no run log: entries are dropped and trc only prints.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/utf8.h"

namespace mv {

// Longest text that audit_text copies out of a longer one, escapes counted.
inline constexpr std::size_t audit_text_limit = 300;

// Text from outside (a request, a file) copied into a run log entry or a console line: line
// breaks and other control characters (C0, DEL, C1, U+2028, U+2029) written as escapes, so
// that no value can start a forged entry or line, and each byte that is not part of a
// valid UTF-8 character written as U+FFFD, so that the log stays UTF-8 whatever a sender
// sends. A text longer than audit_text_limit is cut at a character's start and marked
// "[...cut, <n> bytes]", n its whole length, so that no request writes kilobytes to the
// console or the run log. Header-only: every library may use it.
inline std::string audit_text(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), audit_text_limit) + 32);
    char buf[8];
    for (std::size_t i = 0; i < text.size();) {
        if (out.size() >= audit_text_limit) {
            out += "[...cut, " + std::to_string(text.size()) + " bytes]";
            break;
        }
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            out += "\xef\xbf\xbd";  // U+FFFD
            ++i;
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
        } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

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

// trace_log, and the entry is on the disk when it returns (the file synced, and its folder
// at the first such entry for the path): the audit of a write answered as written, whose
// answer waits for it. It waits for the disk, so it never runs on the web loop. Each entry
// begins with its line break: an entry cut by a power cut leaves the ones before it whole.
void trace_log_synced(std::string_view message);

// The entries of `messages`, in their order, in one write: on the disk when it returns, as
// trace_log_synced. When the write fails, what it wrote is taken off again (the file ends
// where it did) and std::system_error is thrown; when the entries are written but cannot
// be synced, they stay and std::system_error is thrown. The audit lines of the writes that
// one commit makes.
void trace_log_synced(const std::vector<std::string>& messages);

// Writes the message as one console line on standard output, then trace_log(message). An
// entry that cannot be written is said in a second console line; nothing is thrown.
void trc(std::string_view message);

// The text of one entry for the given local time (what trace_log appends).
std::string log_entry_text(const std::tm& local_time, std::string_view message);

}  // namespace mv
