// Form bodies: the first line of the input is the request's Content-Type, the rest its
// body. A body either gives its fields or is refused with HttpError 400, or 413 when it is
// too large or has too many separators to hold no more fields than allowed.
#include <algorithm>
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
        const std::string& body = request.body;
        std::size_t separators = static_cast<std::size_t>(std::count(body.begin(), body.end(), '&'));
        for (std::size_t at = body.find("--"); at != std::string::npos; at = body.find("--", at + 2)) ++separators;
        const bool too_much = body.size() > mv::http::max_form_size || separators + 1 >= mv::http::max_form_fields;
        if (e.status() == 413 && !too_much) mvfuzz::broken("a small form refused as too large");
        if (e.status() != 400 && e.status() != 413)
            mvfuzz::broken("a body refused with another status than 400 or 413");
    }
    return 0;
}
