// The server program: hands its command line to the event registry, loads the web server
// library and runs its start (which prepares the process, then its main flow) until every
// thread has ended.
// Exit status: 0 after an ordinary stop, 1 when the server failed (load or web start).
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "eventdb/eventfile.h"
#include "foundation/bootpath.h"
#include "foundation/console.h"

int main(int argc, char** argv) {
    mv::set_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    // Never unloaded: its objects go with the process. When start_module1 returns (or
    // raises), every thread of the server has ended and been joined, so the static
    // destructors that std::exit runs below race no thread.
    std::optional<mv::LoadedLibrary> library;
    int status = 0;
    try {
        library.emplace(mv::load_library("webserver"));
        auto start = reinterpret_cast<void (*)()>(library->symbol("start_module1"));
        if (!start) throw std::runtime_error(library->file().string() + " has no start_module1");
        start();
    } catch (const mv::ToldFailure&) {
        // Its line is on the terminal already.
        status = 1;
    } catch (const std::exception& e) {
        std::cerr << "mirvane: " << e.what() << std::endl;
        status = 1;
    } catch (...) {
        std::cerr << "mirvane: stopped by an exit request" << std::endl;
        status = 1;
    }
    std::exit(status);
}
