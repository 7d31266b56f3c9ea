// dbtools: the database library started as a program. It runs the library's self-test: two
// sample passwords hashed with fresh salts ("====>" lines), then one check that holds and one
// that does not ("True", "False"). Loaded by the server, the library runs none of it.
#include <cstdio>
#include <exception>

#include "eventdb/dbhash.h"

int main() {
    try {
        mv::hash_selftest();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dbtools: %s\n", e.what());
        return 1;
    }
}
