#pragma once
// The name a thread shows in top -H, ps -L and /proc/<pid>/task/<tid>/comm: every thread the
// server starts names itself first thing, so that a busy or stuck one can be told apart.
#include <pthread.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace mv {

// Every kind of thread the server starts, by the name it gives itself; the main thread keeps
// the program's name. A name ending in ':' begins the names of a kind with a thread per key
// (a pairing file's name, a worker's key). docs/ARCHITECTURE.md lists the same table (its
// "Threads" section, checked by the layout test), and the server's thread test starts each
// kind and reads this one.
inline constexpr std::string_view kThreadNames[] = {
    "signals",       // the signal thread: interrupt and terminate set the stop
    "logsync",       // syncs the console's log file
    "gui",           // the control window (waits for the stop without a display)
    "backup",        // the backup worker
    "publish",       // the publishing worker
    "web",           // the web loop
    "sessions",      // writes the session files
    "compressor",    // compresses the static files kept gzipped
    "file:",         // a pairing file's worker, or the worker of another key
    "checkin-call",  // a statement on the check-in database's server
    "mv-closer",     // closes the cached pairing-file connections ("/stop")
    "mv-revoked",    // writes the revoked login tokens
};

// Names the calling thread. The kernel keeps 15 bytes: a longer name is cut there, at the
// start of a character.
inline void name_this_thread(std::string_view name) {
    constexpr std::size_t kLongest = 15;
    std::size_t size = std::min(name.size(), kLongest);
    while (size > 0 && size < name.size() && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
    pthread_setname_np(pthread_self(), std::string(name.substr(0, size)).c_str());
}

}  // namespace mv
