#pragma once
// The request to end the running handler's thread, raised where the settings leave no way
// to go on (the check-in database's missing settings).
#include <string>
#include <vector>

#include "foundation/value.h"

namespace mv {

// The exit request raised by app_stop. Deliberately not a std::exception: handlers of
// ordinary errors (catch (const std::exception&)) let it pass up to the thread's top.
struct ExitRequest {};

// The exit request of a check-in file that is not there (the settings name it, the file is
// missing): an exit request like the others, which a handler can tell apart.
struct MissingCheckinFile : ExitRequest {
    std::string file;
};

// Console line of 77 dashes and " STOP1", each value pretty-printed (texts quoted), a line
// of 77 dashes, then throws ExitRequest.
[[noreturn]] void app_stop_values(const std::vector<Value>& parms);
template <class... T>
[[noreturn]] void app_stop(const T&... parms) {
    app_stop_values(std::vector<Value>{Value(parms)...});
}
// The same report, then throws MissingCheckinFile naming `file`.
[[noreturn]] void app_stop_missing(const std::string& file, const std::vector<Value>& parms);

}  // namespace mv
