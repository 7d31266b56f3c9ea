// Form bodies: the first line of the input is the request's Content-Type, the rest its
// body. A body either gives its fields or is refused with HttpError 400.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "web/httpd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = mvfuzz::as_text(data, size);
    const std::size_t eol = text.find('\n');
    mv::http::Request request;
    request.method = "POST";
    request.headers.emplace_back("content-type", std::string(text.substr(0, eol)));
    if (eol != std::string_view::npos) request.body = std::string(text.substr(eol + 1));
    try {
        mv::http::Pairs fields = mv::http::parse_form(request);
        std::size_t total = 0;
        for (const auto& [name, value] : fields) total += name.size() + value.size();
        if (total > request.body.size()) mvfuzz::broken("fields hold more than the body");
    } catch (const mv::http::HttpError& e) {
        if (e.status() != 400) mvfuzz::broken("a body refused with another status than 400");
    }
    return 0;
}
