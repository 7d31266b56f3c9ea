// The Cookie header: every cookie found has a name without blanks around it or ";", and
// nothing is made up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "web/httpd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view header = mvfuzz::as_text(data, size);
    const auto cookies = mv::http::parse_cookies(header);
    for (const auto& [name, value] : cookies) {
        if (name.empty() || name.find(';') != std::string::npos || value.find(';') != std::string::npos)
            mvfuzz::broken("a cookie name or value that the header cannot hold");
        if (name.front() == ' ' || name.back() == ' ') mvfuzz::broken("an untrimmed cookie name");
        if (header.find(name) == std::string_view::npos || header.find(value) == std::string_view::npos)
            mvfuzz::broken("a cookie that is not in the header");
    }
    return 0;
}
