// Marker replacement of page templates. The input is cut at NUL bytes: the template, then
// pieces "name=text" that go to the zone `name`, or to the extra map when the name begins
// with "$". Replacement ends; a template without "[!" comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "web/zbuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (mvfuzz::quiet_console(), true);
    (void)quiet;
    std::vector<std::string_view> parts;
    std::string_view text = mvfuzz::as_text(data, size);
    for (std::size_t nul; (nul = text.find('\0')) != std::string_view::npos; text.remove_prefix(nul + 1))
        parts.push_back(text.substr(0, nul));
    parts.push_back(text);

    mv::ZBuffer buf;
    mv::Value extra = mv::Value::object();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::size_t eq = parts[i].find('=');
        const std::string name(parts[i].substr(0, eq));
        const std::string value(eq == std::string_view::npos ? std::string_view() : parts[i].substr(eq + 1));
        if (!name.empty() && name.front() == '$')
            extra[name.substr(1)] = value;
        else
            buf.outz(name, value);
    }
    const std::string page(parts.front());
    const std::string result = buf.field_replace(page, extra);
    if (page.find("[!") == std::string::npos && result != page) mvfuzz::broken("a template without markers changed");
    return 0;
}
