#include "tasks/webscrape.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "foundation/console.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"

#ifndef MIRVANE_VERSION
#define MIRVANE_VERSION "dev"
#endif

namespace mv {
namespace {

using Clock = std::chrono::steady_clock;

void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void xml_global() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

struct MimeFree {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using MimePtr = std::unique_ptr<curl_mime, MimeFree>;

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrFree {
    void operator()(char* s) const { curl_free(s); }
};
using CurlStr = std::unique_ptr<char, CurlStrFree>;

bool loopback_host(std::string host) {
    host = ascii_lower(host);
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr a6{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
    return (ntohl(a4.s_addr) >> 24) == 127;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        unsigned cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else
            return false;
        if (i + len > n) return false;
        for (int k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The HTML form encoding: letters, digits and "*-._" kept, blank as "+", the rest %XX.
std::string form_escape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            r += static_cast<char>(c);
        else if (c == ' ')
            r += '+';
        else {
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 15];
        }
    }
    return r;
}

std::string form_body(const FormData& data) {
    std::string body;
    for (const auto& [name, value] : data) {
        if (!value) continue;
        if (!body.empty()) body += '&';
        body += form_escape(name) + '=' + form_escape(*value);
    }
    return body;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SiteError("fichier illisible: " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw SiteError("lecture impossible: " + path);
    return bytes;
}

std::chrono::milliseconds exchange_timeout() {
    std::string text = getcfg(SITES_SECTION, "timeout", DEFAULT_HTTP_TIMEOUT);
    try {
        std::size_t used = 0;
        double seconds = std::stod(text, &used);
        if (used == text.size() && seconds > 0 && seconds < 86400)
            return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    } catch (const std::exception&) {
    }
    return std::chrono::seconds(DEFAULT_HTTP_TIMEOUT);
}

size_t collect(char* ptr, size_t size, size_t nmemb, void* user) {
    static_cast<std::string*>(user)->append(ptr, size * nmemb);
    return size * nmemb;
}

void check(CURLcode code) {
    if (code != CURLE_OK) throw SiteError(curl_easy_strerror(code));
}

enum class Method { get, form, multipart };

struct Hop {
    long status = 0;
    std::string body;
    std::string location;  // absolute; empty when the answer is no redirect
};

}  // namespace

struct HttpSession::Impl {
    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }
    CURL* curl = nullptr;
    SlistPtr headers;
    char errbuf[CURL_ERROR_SIZE] = {0};
};

namespace {

Hop perform(HttpSession::Impl& s, const std::string& url, Method method, const std::string& form, curl_mime* mime,
            Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw SiteError("délai dépassé");

    CURL* curl = s.curl;
    Hop hop;
    s.errbuf[0] = 0;
    check(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
    check(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())));
    check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop.body));
    switch (method) {
        case Method::get: check(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L)); break;
        case Method::form:
            check(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size())));
            check(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str()));
            break;
        case Method::multipart: check(curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime)); break;
    }
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        std::string detail = s.errbuf[0] ? std::string(s.errbuf) : std::string(curl_easy_strerror(rc));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        throw SiteError(detail);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &hop.status);
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
    return hop;
}

SiteAnswer exchange(HttpSession& session, const std::string& url, const std::optional<FormData>& data,
                    const std::optional<FormFiles>& files) {
    const bool has_data = data && !data->empty();
    const bool has_files = files && !files->empty();
    if (!address_allowed(url)) throw SiteError("adresse refusée (https exigé hors de cette machine)");

    HttpSession::Impl& s = session.impl();
    Method method = has_files ? Method::multipart : has_data ? Method::form : Method::get;
    std::string form;
    MimePtr mime;
    if (method == Method::form) form = form_body(*data);
    if (method == Method::multipart) {
        // Every file is read before anything is sent; the streams close here.
        std::vector<std::string> contents;
        for (const auto& [field, path] : *files) contents.push_back(read_bytes(path));
        mime.reset(curl_mime_init(s.curl));
        if (!mime) throw SiteError("curl_mime_init");
        if (has_data) {
            for (const auto& [name, value] : *data) {
                if (!value) continue;
                curl_mimepart* part = curl_mime_addpart(mime.get());
                check(curl_mime_name(part, name.c_str()));
                check(curl_mime_data(part, value->data(), value->size()));
            }
        }
        for (std::size_t i = 0; i < files->size(); ++i) {
            const auto& [field, path] = (*files)[i];
            curl_mimepart* part = curl_mime_addpart(mime.get());
            check(curl_mime_name(part, field.c_str()));
            check(curl_mime_data(part, contents[i].data(), contents[i].size()));
            check(curl_mime_filename(part, std::filesystem::path(path).filename().string().c_str()));
        }
    }

    const auto deadline = Clock::now() + exchange_timeout();
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        Hop hop = perform(s, current, method, form, mime.get(), deadline);
        const bool redirect =
            hop.status == 301 || hop.status == 302 || hop.status == 303 || hop.status == 307 || hop.status == 308;
        if (!redirect || hop.location.empty()) {
            if (!valid_utf8(hop.body))
                throw SiteError(
                    "réponse qui n'est pas en UTF-8" +
                    (current == url ? std::string() : " (redirigé vers " + mask_url_password(current) + ")"));
            return SiteAnswer{hop.status, std::move(hop.body)};
        }
        if (redirects >= 10) throw SiteError("trop de redirections");
        if (!address_allowed(hop.location))
            throw SiteError("redirection refusée (https exigé hors de cette machine): " +
                            mask_url_password(hop.location));
        if (hop.status != 307 && hop.status != 308) method = Method::get;
        current = hop.location;
    }
}

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct XPathCtxFree {
    void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjFree {
    void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
struct XmlStrFree {
    void operator()(xmlChar* s) const { xmlFree(s); }
};
using XmlStr = std::unique_ptr<xmlChar, XmlStrFree>;

const xmlChar* xs(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

std::string from_xml(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

}  // namespace

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
    curl_global();
    CURL* curl = curl_easy_init();
    if (!curl) throw SiteError("curl_easy_init");
    impl_->curl = curl;
    impl_->headers.reset(curl_slist_append(nullptr, "Expect:"));
    // Redirects are followed by exchange(), which checks each address first.
    check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    check(curl_easy_setopt(curl, CURLOPT_COOKIEFILE, ""));  // in-memory cookie store
    check(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, impl_->errbuf));
    check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    check(curl_easy_setopt(curl, CURLOPT_USERAGENT, "mirvane/" MIRVANE_VERSION));
    check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, impl_->headers.get()));
    check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect));
}

HttpSession::~HttpSession() = default;

bool address_allowed(const std::string& url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return false;
    CurlStr scheme(raw);
    raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
    CurlStr host(raw);
    std::string sch = ascii_lower(scheme.get());
    if (sch == "https") return true;
    return sch == "http" && loopback_host(host.get());
}

std::optional<SiteAnswer> read_url_answer(HttpSession& session, const std::string& url,
                                          const std::optional<FormData>& data, const std::optional<FormFiles>& files) {
    try {
        return exchange(session, url, data, files);
    } catch (const std::exception& e) {
        console_line("erreur sur " + mask_url_password(url) + " " + e.what());
        return std::nullopt;
    }
}

std::optional<std::string> read_url(HttpSession& session, const std::string& url, const std::optional<FormData>& data,
                                    const std::optional<FormFiles>& files) {
    auto answer = read_url_answer(session, url, data, files);
    if (!answer) return std::nullopt;
    return std::move(answer->body);
}

// ---------------------------------------------------------------------------------------
// HTML

struct HtmlPage::Impl {
    std::unique_ptr<xmlDoc, DocFree> doc;
    std::unique_ptr<xmlXPathContext, XPathCtxFree> ctx;

    std::vector<Element> select(const char* expr,
                                std::initializer_list<std::pair<const char*, std::string>> vars) const {
        for (const auto& [name, value] : vars)
            xmlXPathRegisterVariable(ctx.get(), reinterpret_cast<const xmlChar*>(name), xmlXPathNewString(xs(value)));
        std::unique_ptr<xmlXPathObject, XPathObjFree> res(
            xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr), ctx.get()));
        std::vector<Element> found;
        if (res && res->type == XPATH_NODESET && res->nodesetval) {
            for (int i = 0; i < res->nodesetval->nodeNr; ++i) found.push_back(Element(res->nodesetval->nodeTab[i]));
        }
        return found;
    }
};

HtmlPage::HtmlPage(std::string_view html) : impl_(std::make_unique<Impl>()) {
    xml_global();
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
    if (!html.empty())
        impl_->doc.reset(htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options));
    if (!impl_->doc) impl_->doc.reset(htmlNewDocNoDtD(nullptr, nullptr));
    if (!impl_->doc) throw SiteError("page HTML illisible");
    impl_->ctx.reset(xmlXPathNewContext(impl_->doc.get()));
    if (!impl_->ctx) throw SiteError("page HTML illisible");
}

HtmlPage::~HtmlPage() = default;

std::optional<HtmlPage::Element> HtmlPage::find_id(std::string_view id) const {
    auto all = find_all_id(id);
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::optional<HtmlPage::Element> HtmlPage::find_attr(std::string_view attr_name, std::string_view value) const {
    auto all = impl_->select("//*[@*[name()=$n]=$v]", {{"n", ascii_lower(attr_name)}, {"v", std::string(value)}});
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::vector<HtmlPage::Element> HtmlPage::find_all_id(std::string_view id) const {
    return impl_->select("//*[@id=$v]", {{"v", std::string(id)}});
}

std::vector<HtmlPage::Element> HtmlPage::find_all_tag(std::string_view tag) const {
    return impl_->select("//*[name()=$t]", {{"t", ascii_lower(tag)}});
}

std::string HtmlPage::Element::text() const {
    XmlStr content(xmlNodeGetContent(static_cast<xmlNode*>(node_)));
    return from_xml(content.get());
}

std::optional<std::string> HtmlPage::Element::attr(std::string_view name) const {
    auto* node = static_cast<xmlNode*>(node_);
    xmlAttr* a = xmlHasProp(node, xs(ascii_lower(name)));
    if (!a) return std::nullopt;
    XmlStr value(xmlNodeListGetString(node->doc, a->children, 1));
    return from_xml(value.get());
}

void get_ident_text(const HtmlPage& soup, FieldMap& vars, std::string_view attr) {
    try {
        auto el = soup.find_id(attr);
        if (!el) throw SiteError("aucun élément de cet id");
        vars.insert_or_assign(std::string(attr), el->text());
    } catch (const std::exception& e) {
        console_line("erreur lecture id " + std::string(attr) + ": " + e.what());
    }
}

void get_attr_value(const HtmlPage& soup, FieldMap& vars, std::string_view attr, std::string_view attr_name) {
    try {
        if (attr_name == "id") {
            console_line("getting ..... " + std::string(attr));
            auto el = soup.find_id(attr);
            if (!el) throw SiteError("aucun élément de cet id");
            std::string text = el->text();
            console_line(text);
            vars.insert_or_assign(std::string(attr), std::move(text));
            return;
        }
        auto el = soup.find_attr(attr_name, attr);
        if (!el) throw SiteError("aucun élément avec " + std::string(attr_name) + "=" + std::string(attr));
        vars.insert_or_assign(std::string(attr), el->attr("value"));
    } catch (const std::exception& e) {
        console_line("erreur lecture " + std::string(attr) + ": " + e.what());
    }
}

}  // namespace mv
