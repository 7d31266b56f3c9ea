#pragma once
// The current call stack as text, for diagnostics: print_stack and the report of an error
// that ends a worker thread. Part of the singletons library, which every library below the
// web server links.
#include <string>
#include <vector>

namespace mv {

// The current call stack, outermost call first, down to the caller of call_stack. One
// text per frame: File "<file>", line <n>, in <function>; with a second line holding the
// source line when the source file is at hand. Leading and trailing blanks removed.
std::vector<std::string> call_stack();

// A compiler's symbol name in its readable form; the name itself when it is not one.
std::string demangled(const char* name);

}  // namespace mv
