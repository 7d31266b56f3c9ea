#pragma once
// The dynamic value of the system: event content, database rows and JSON documents.
// Whole and fractional numbers stay apart (integer vs float) and maps keep insertion order.
#include <nlohmann/json.hpp>

namespace mv {
using Value = nlohmann::ordered_json;
}  // namespace mv
