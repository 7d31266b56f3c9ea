#pragma once
// The name a thread shows in top -H, ps -L and /proc/<pid>/task/<tid>/comm: every thread the
// server starts names itself first thing, so that a busy or stuck one can be told apart.
#include <pthread.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace mv {

// Names the calling thread. The kernel keeps 15 bytes: a longer name is cut there, at the
// start of a character.
inline void name_this_thread(std::string_view name) {
    constexpr std::size_t kLongest = 15;
    std::size_t size = std::min(name.size(), kLongest);
    while (size > 0 && size < name.size() && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
    pthread_setname_np(pthread_self(), std::string(name.substr(0, size)).c_str());
}

}  // namespace mv
