// The Cookie header: every cookie found has a name without blanks around it or ";", nothing
// is made up, and a cookie looked for alone is the one the header read whole gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
        if (mv::http::find_cookie(header, name) != std::optional<std::string_view>(value))
            mvfuzz::broken("a cookie found otherwise than the header's cookies read whole");
    }
    return 0;
}
