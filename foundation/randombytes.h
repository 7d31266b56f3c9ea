#pragma once
// Bytes of the system's cryptographic random source, for identifiers a sender must not guess
// (browser identifiers, login tokens).
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <system_error>

namespace mv {

// Fills `size` bytes at `data` from getrandom, however many calls it takes. Throws
// std::system_error when the source fails.
inline void random_bytes(unsigned char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(data + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "no random bytes");
        }
        got += static_cast<std::size_t>(n);
    }
}

template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
    std::array<unsigned char, N> bytes{};
    random_bytes(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace mv
