#pragma once
// HTTP exchanges and HTML page fields for the two site clients.
//
// read_url performs one exchange in a session owned by the caller and answers the body, or
// nothing after writing the console line "erreur sur <url> <failure>" (the URL's password
// masked). get_ident_text and
// get_attr_value copy one value of a parsed page into the caller's field map, or write
// "erreur lecture ..." and leave the map as it was.
//
// Settings (section "sites"): `timeout`, the limit of one exchange in seconds (default 30).
// Addresses must use https (certificates checked against the system's authorities); plain
// http is accepted only for a loopback host (127.0.0.0/8, ::1, localhost), which is how a
// site of our own on this machine is reached. Redirects are followed under the same rule.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv {

inline constexpr std::string_view SITES_SECTION = "sites";
inline constexpr long long DEFAULT_HTTP_TIMEOUT = 30;

// A step of a site client that cannot go on (no answer, a needed field missing).
class SiteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One HTTP client session: it keeps the cookies that answers set and sends them back with
// its later requests. Not shared between threads.
class HttpSession {
public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    struct Impl;  // the CURL easy handle and what it points to
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Form fields in body order; an absent value leaves the field out of the body.
using FormData = std::vector<std::pair<std::string, std::optional<std::string>>>;
// File fields in body order: field name -> path of the file sent.
using FormFiles = std::vector<std::pair<std::string, std::string>>;

// No data and no files (absent or empty): GET. Data only: URL-encoded POST. Files: multipart
// POST (text parts first, then one part per file, named after the file without folders).
// The status code is not examined. The body must be UTF-8.
std::optional<std::string> read_url(HttpSession& session, const std::string& url,
                                    const std::optional<FormData>& data = std::nullopt,
                                    const std::optional<FormFiles>& files = std::nullopt);

// The answer at the end of the redirects: its status code and its body.
struct SiteAnswer {
    long status = 0;
    std::string body;
    // A 4xx or 5xx answer: the site refused or failed the request, whatever its page says.
    bool refused() const { return status >= 400; }
};

// read_url with the status code kept: the same exchange, the same failures and console line.
std::optional<SiteAnswer> read_url_answer(HttpSession& session, const std::string& url,
                                          const std::optional<FormData>& data = std::nullopt,
                                          const std::optional<FormFiles>& files = std::nullopt);

// A parsed HTML page (lenient parser). Elements stay valid while the page lives.
class HtmlPage {
public:
    class Element {
    public:
        // Texts of the element and its descendants joined, references decoded, not trimmed.
        std::string text() const;
        // The attribute's value; nothing when the element lacks it.
        std::optional<std::string> attr(std::string_view name) const;

    private:
        friend class HtmlPage;
        explicit Element(void* node) : node_(node) {}
        void* node_;
    };

    explicit HtmlPage(std::string_view html);
    ~HtmlPage();
    HtmlPage(const HtmlPage&) = delete;
    HtmlPage& operator=(const HtmlPage&) = delete;

    // First element in document order whose `id` is `id`.
    std::optional<Element> find_id(std::string_view id) const;
    // First element whose attribute `attr_name` equals `value`.
    std::optional<Element> find_attr(std::string_view attr_name, std::string_view value) const;
    // Every element whose `id` is `id`, in document order.
    std::vector<Element> find_all_id(std::string_view id) const;
    // Every element with that tag name (HTML names are case-insensitive), in document order.
    std::vector<Element> find_all_tag(std::string_view tag) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Field values read from pages, keyed by the name or id looked up.
using FieldMap = std::map<std::string, std::optional<std::string>, std::less<>>;

// vars[attr] = text of the first element whose id is `attr`.
void get_ident_text(const HtmlPage& soup, FieldMap& vars, std::string_view attr);

// vars[attr] = attribute "value" of the first element whose `attr_name` is `attr` (absent
// when it has none). With attr_name "id" the element's text is read instead, and shown.
void get_attr_value(const HtmlPage& soup, FieldMap& vars, std::string_view attr, std::string_view attr_name = "name");

// Whether `url` may be used: https, or http to a loopback host.
bool address_allowed(const std::string& url);

}  // namespace mv
