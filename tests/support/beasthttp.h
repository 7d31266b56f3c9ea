#pragma once
// Boost.Beast's HTTP messages for the tests' clients. GCC 12 takes the empty optional that
// Beast's parser answers for a missing length for an uninitialised read
// (-Wmaybe-uninitialized, a false positive), silenced here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
