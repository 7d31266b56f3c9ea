/*
 * Runs two imitation web sites, a federation's and a maker's, on a small HTTP server bound to
 * loopback. The server's one background thread accepts a connection, reads a request, parses its
 * form body, asks the site's handler for a reply and records the request, then sends the reply,
 * drops the connection or holds it. An outage set on the server takes the handler's place. Both
 * sites answer from a script given by the test; the federation site also changes state between
 * requests (tournament shown or not, uploads held or not) and guards it with its own lock.
 */
#include "tasks/fakesites.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "foundation/console.h"
#include "foundation/settings.h"

namespace mvtest {
namespace {

std::string lower(std::string s) {
    // Taking the character as unsigned char matters: tolower is undefined for negative values
    // other than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Decodes one form name or value: "a+b%2Fc" gives "a b/c". A '%' with fewer than two characters
// after it is kept as it stands.
std::string url_decode(const std::string& s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+')
            r += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) {
            r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            r += s[i];
    }
    return r;
}

// The value of `key="..."` in a header value such as Content-Disposition.
std::optional<std::string> param(const std::string& value, const std::string& key) {
    std::string needle = key + "=\"";
    std::size_t at = 0;
    while ((at = value.find(needle, at)) != std::string::npos) {
        // The name must start the value or follow a space or ';'. Looking for name in: form-data;
        // filename="x", the match inside "filename" follows an 'e' and is passed over.
        if (at == 0 || value[at - 1] == ' ' || value[at - 1] == ';') {
            auto end = value.find('"', at + needle.size());
            return value.substr(at + needle.size(), end - at - needle.size());
        }
        at += needle.size();
    }
    return std::nullopt;
}

// Fills fields and files from the body, in body order and with duplicates kept. Any content type
// other than the two form types leaves both lists as they were.
void parse_body(FakeRequest& req) {
    std::string type = req.header("content-type");
    if (type.starts_with("application/x-www-form-urlencoded")) {
        std::size_t start = 0;
        // "a=1&b" gives a with "1", then b with an empty text, since an item without '=' is all
        // name. The emptiness test keeps an empty body from yielding one nameless field.
        while (start <= req.body.size() && !req.body.empty()) {
            auto amp = req.body.find('&', start);
            std::string item = req.body.substr(start, amp == std::string::npos ? amp : amp - start);
            auto eq = item.find('=');
            req.fields.emplace_back(url_decode(item.substr(0, eq)),
                                    eq == std::string::npos ? "" : url_decode(item.substr(eq + 1)));
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
    } else if (type.starts_with("multipart/form-data")) {
        auto b = type.find("boundary=");
        // The delimiter in the body is "--" plus the boundary; 9 is the length of "boundary=". The
        // rest of the header is taken whole, so the boundary has to be the last parameter and
        // unquoted.
        std::string boundary = "--" + type.substr(b + 9);
        std::size_t pos = req.body.find(boundary);
        while (pos != std::string::npos) {
            pos += boundary.size();
            // A delimiter followed by "--" closes the body.
            if (req.body.compare(pos, 2, "--") == 0) break;
            pos += 2;  // CRLF
            auto head_end = req.body.find("\r\n\r\n", pos);
            // The line break before a delimiter belongs to the delimiter, so it is part of the
            // search and stays out of the content; a file that itself ends in a line break keeps
            // it.
            auto next = req.body.find("\r\n" + boundary, head_end);
            if (head_end == std::string::npos || next == std::string::npos) break;
            std::string head = req.body.substr(pos, head_end - pos);
            std::string content = req.body.substr(head_end + 4, next - head_end - 4);
            std::string disposition, ctype;
            std::size_t ls = 0;
            while (ls < head.size()) {
                auto le = head.find("\r\n", ls);
                std::string line = head.substr(ls, le == std::string::npos ? le : le - ls);
                auto colon = line.find(':');
                std::string name = lower(line.substr(0, colon));
                if (name == "content-disposition") disposition = trim(line.substr(colon + 1));
                if (name == "content-type") ctype = trim(line.substr(colon + 1));
                if (le == std::string::npos) break;
                ls = le + 2;
            }
            std::string field = param(disposition, "name").value_or("");
            // The presence of a filename makes the part a file, even when that name is empty.
            if (auto fname = param(disposition, "filename"))
                req.files.push_back({field, *fname, content, ctype});
            else
                req.fields.emplace_back(field, content);
            // Skips the line break only, so the next turn starts on the delimiter that ended this
            // part.
            pos = next + 2;
        }
    }
}

// Appends what has arrived to buf. False means that nothing came for 5 seconds, the client closed,
// or the read failed; callers then give up on the connection.
bool read_more(int fd, std::string& buf) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
}

void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone away into an error return; otherwise SIGPIPE could end the test process.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 303: return "See Other";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
    // Stored names were lowered by serve, so only the name asked for is lowered here. The first of
    // several equal headers wins, and a missing one reads as empty.
    for (const auto& [k, v] : headers)
        if (k == lower(std::string(name))) return v;
    return {};
}

std::optional<std::string> FakeRequest::field(std::string_view name) const {
    // The first of several equal fields wins; nullopt tells a missing field from an empty one.
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return std::nullopt;
}

std::vector<std::string> FakeRequest::field_names() const {
    std::vector<std::string> names;
    for (const auto& [k, v] : fields) names.push_back(k);
    return names;
}

std::optional<std::string> FakeRequest::cookie(std::string_view name) const {
    std::string all = header("cookie");
    std::size_t start = 0;
    while (start < all.size()) {
        auto semi = all.find(';', start);
        // Trimming removes the space after each ';': "a=1; b=2" is cut into "a=1" and "b=2".
        std::string item = trim(all.substr(start, semi == std::string::npos ? semi : semi - start));
        auto eq = item.find('=');
        if (item.substr(0, eq) == name) return eq == std::string::npos ? "" : item.substr(eq + 1);
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return std::nullopt;
}

bool FakeRequest::is_multipart() const { return header("content-type").starts_with("multipart/form-data"); }

FakeReply FakeReply::html(std::string body, int status) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    return r;
}

FakeReply FakeReply::redirect(std::string location, int status) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// The client sees its connection closed without a status line.
FakeReply FakeReply::drop() {
    FakeReply r;
    r.mode = Mode::drop;
    return r;
}

// The client gets no byte until the wait in serve ends, and then a closed connection.
FakeReply FakeReply::hang() {
    FakeReply r;
    r.mode = Mode::hang;
    return r;
}

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so servers can run side by side; getsockname
    // below reads which one it chose.
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here.
        close(listen_fd_);
        throw std::runtime_error("bind/listen on loopback");
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because run uses the listening socket at once.
    thread_ = std::thread([this] { run(); });
}

FakeServer::~FakeServer() {
    // The accept loop and both waits in serve watch this flag, so a held connection does not delay
    // the join for its full time. The socket is closed only after the join, when the thread can no
    // longer poll it.
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

std::string FakeServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeRequest> FakeServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeRequest> FakeServer::take_requests() {
    std::lock_guard lock(mutex_);
    // Hands over the record and empties it under one lock, so no request is lost or seen twice
    // between two calls.
    return std::exchange(requests_, {});
}

void FakeServer::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit is what lets the loop notice stop_ when no client connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        // Connections are served one at a time: while one is held, later clients wait in the
        // listen queue.
        serve(fd);
        close(fd);
    }
}

void FakeServer::serve(int fd) {
    std::string buf;
    std::size_t head_end;
    // The head may arrive in several pieces, so reading goes on until its blank line. A client
    // that stops before that leaves no record.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buf)) return;
    FakeRequest req;
    std::string head = buf.substr(0, head_end);
    auto first_end = head.find("\r\n");
    std::string first = head.substr(0, first_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
    // "/a?x=1" and the path "/a". The query is not kept.
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = target.substr(0, target.find('?'));
    std::size_t ls = first_end == std::string::npos ? head.size() : first_end + 2;
    while (ls < head.size()) {
        auto le = head.find("\r\n", ls);
        std::string line = head.substr(ls, le == std::string::npos ? le : le - ls);
        auto colon = line.find(':');
        if (colon != std::string::npos)
            req.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
        if (le == std::string::npos) break;
        ls = le + 2;
    }
    std::size_t length = 0;
    if (std::string cl = req.header("content-length"); !cl.empty()) length = std::stoul(cl);
    // Part of the body may have come with the head; the loop reads the rest up to Content-Length,
    // which counts as 0 when absent.
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < length)
        if (!read_more(fd, req.body)) return;
    parse_body(req);

    // Read once, so that the choice of reply and the outage test further down agree even if a test
    // changes the outage meanwhile. During an outage the handler is not called, so the site's
    // state does not move.
    const Outage outage = outage_;
    FakeReply reply;
    if (outage == Outage::none)
        reply = handler_(req);
    else if (outage == Outage::error500)
        reply = FakeReply::html("<html><body><h1>Server Error in '/' Application.</h1></body></html>", 500);
    else
        reply = outage == Outage::hang ? FakeReply::hang() : FakeReply::drop();
    // A dropped or held request keeps the status it was created with, since no answer is sent.
    if (reply.mode == FakeReply::Mode::answer) req.status = reply.status;
    {
        // Recorded before anything is sent, so a client that has its answer can count on the
        // request being in the record.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    if (reply.mode == FakeReply::Mode::drop) return;
    // Tested before the reply's own hang mode, which is also set here. This wait lasts until the
    // outage changes, the server stops or 60 seconds pass; a release of hangs does not end it.
    if (outage == Outage::hang) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && outage_ == Outage::hang && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
    }
    if (reply.mode == FakeReply::Mode::hang) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Any change of the counter from this value ends the wait, so one release frees the
        // request without a flag to reset.
        const unsigned releases = releases_;
        while (!stop_ && releases_ == releases && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // The length is that of the real body, and "Connection: close" matches run, which closes after
    // one exchange.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    send_all(fd, out);
}

void set_site_setting(const std::string& key, const std::string& value) {
    // A setting needs a configuration to go into, so one is put in place when the test has none.
    if (!mv::get_config()) mv::set_config_sys_section(std::filesystem::temp_directory_path() / "config.ini");
    mv::setcfg("sites", key, value);
}

// ---------------------------------------------------------------------------------------
// Federation site

namespace {
const char* const SWITCH_ID = "ctl00_ContentPlaceHolderMain_CmdAfficherTournoi";
const char* const UPLOAD_TARGET = "ctl00$ContentPlaceHolderMain$CmdUploadZedu";
const char* const DISPLAY_TARGET = "ctl00$ContentPlaceHolderMain$CmdAfficherTournoi";
}  // namespace

// The server's thread may call handle as soon as server_ is built, so script_ and whatever else
// handle uses must be declared before server_ in the class.
FakeFedSite::FakeFedSite(FedScript script)
    : script_(std::move(script)), server_([this](const FakeRequest& r) { return handle(r); }) {}

bool FakeFedSite::shown() const {
    std::lock_guard lock(mutex_);
    return script_.shown;
}

void FakeFedSite::hold_uploads(bool on) {
    {
        std::lock_guard lock(mutex_);
        hold_uploads_ = on;
    }
    // Done outside the lock: uploads already waiting in serve are let go, after new ones have
    // stopped being held.
    if (!on) server_.release_hangs();
}

// A web-forms page whose hidden fields carry the stage's name, e.g. "vs-login".
std::string FakeFedSite::page(const std::string& stage, bool validation, bool with_switch) const {
    // Reads script_ without locking, because handle, its caller, already holds mutex_.
    std::string html = "<html><body><form method=\"post\" id=\"aspnetForm\">\n";
    // The "/+=" ending checks the client's encoding: in a urlencoded form an unescaped '+' would
    // come back from url_decode as a space.
    html += "<input type=\"hidden\" name=\"__VIEWSTATE\" id=\"__VIEWSTATE\" value=\"vs-" + stage + "/+=\" />\n";
    html += "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"gen-" + stage + "\" />\n";
    if (validation) html += "<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"ev-" + stage + "\" />\n";
    if (stage == "root" || stage == "refused") {
        html +=
            "<input name=\"ctl00$TextLogin\" type=\"text\" /><input name=\"ctl00$TextPassword\" "
            "type=\"password\" /><input type=\"image\" name=\"ctl00$CmdLogin\" src=\"ok.png\" />\n";
    } else {
        html += "<input type=\"file\" name=\"ctl00$ContentPlaceHolderMain$UploadZedu\" />\n";
        if (with_switch) {
            // The label names the action offered, hence the opposite of the current state: a shown
            // tournament offers "Désactiver". A label in the script replaces both.
            std::string label = script_.label   ? *script_.label
                                : script_.shown ? "D&eacute;sactiver l'affichage du tournoi"
                                                : "Activer l'affichage du tournoi";
            html +=
                std::string("<a id=\"") + SWITCH_ID + "\" href=\"javascript:__doPostBack('x','')\">" + label + "</a>\n";
        }
    }
    html += "</form></body></html>\n";
    return html;
}

FakeReply FakeFedSite::handle(const FakeRequest& req) {
    // Held only while the reply is chosen. A held upload waits later, in serve, so hold_uploads
    // can still take this lock to release it.
    std::lock_guard lock(mutex_);
    // A missing cookie is nullopt, which never equals the expected value.
    const bool logged = req.cookie(SESSION_COOKIE) == std::optional<std::string>(SESSION_VALUE);
    if (req.method == "GET" && req.path == "/") {
        if (script_.root_drop) return FakeReply::drop();
        return FakeReply::html(page("root", !script_.root_without_validation, false));
    }
    if (req.method == "POST" && req.path == "/Default.aspx") {
        if (script_.login_drop) return FakeReply::drop();
        // The emptiness test matters: without it, a login with an empty name would be dropped when
        // the script names nobody.
        if (!script_.drop_login_for.empty() && req.field("ctl00$TextLogin") == script_.drop_login_for)
            return FakeReply::drop();
        // A scripted status other than 200 refuses the login before the password is looked at.
        if (script_.login_status != 200) return FakeReply::html(page("refused", true, false), script_.login_status);
        if (req.field("ctl00$TextPassword") == script_.pwd) {
            FakeReply r = FakeReply::redirect("/MonTournoi.aspx");
            r.headers.emplace_back("Set-Cookie",
                                   std::string(SESSION_COOKIE) + "=" + SESSION_VALUE + "; path=/; HttpOnly");
            return r;
        }
        return FakeReply::html(page("refused", true, false));
    }
    if (req.path == "/MonTournoi.aspx") {
        // Without the session cookie both GET and POST get the login form again, with the default
        // status and not an error.
        if (!logged) return FakeReply::html(page("refused", true, false));
        if (req.method == "GET") return FakeReply::html(page("login", !script_.login_without_validation, true));
        std::string target = req.field("__EVENTTARGET").value_or("");
        if (target == UPLOAD_TARGET) {
            // Holding comes before the scripted drop, so a held upload never reaches the upload
            // answers.
            if (hold_uploads_) return FakeReply::hang();
            if (script_.upload_drop) return FakeReply::drop();
            return FakeReply::html(page("upload", true, !script_.upload_without_switch), script_.upload_status);
        }
        if (target == DISPLAY_TARGET) {
            if (script_.display_drop) return FakeReply::drop();
            // Switched before the page is built, so the answer carries the new state: from hidden,
            // the post sets shown to true and the page offers "Désactiver".
            script_.shown = !script_.shown;
            return FakeReply::html(page("display", true, !script_.display_without_switch));
        }
    }
    return FakeReply::html("<html><body>introuvable</body></html>", 404);
}

// ---------------------------------------------------------------------------------------
// Maker's service

FakeOrvanta::FakeOrvanta(OrvantaScript script)
    : script_(std::move(script)), server_([this](const FakeRequest& r) { return handle(r); }) {}

namespace {
std::string results_page(const std::vector<std::string>& results) {
    std::string html = "<html><body><h1>orvanta</h1>\n";
    // Results go in unescaped and in order, and all the divs share one id, so a reader has to go
    // through them all.
    for (const auto& r : results) html += "<div id=\"result\">" + r + "</div>\n";
    return html + "</body></html>";
}
}  // namespace

// Answers from the script alone: the session cookie, name and password sent are not checked, and
// login_results decides what a login looks like. An unknown act falls through to the 404 page.
FakeReply FakeOrvanta::handle(const FakeRequest& req) {
    if (req.path == "/ev/putevent" && req.method == "GET") {
        if (script_.get_drop) return FakeReply::drop();
        FakeReply r = FakeReply::html(results_page({}));
        r.headers.emplace_back("Set-Cookie", std::string(SESSION_COOKIE) + "=" + SESSION_VALUE + "; path=/");
        return r;
    }
    if (req.path == "/ev/putevent" && req.method == "POST") {
        std::string act = req.field("act").value_or("");
        if (act == "Connexion") {
            if (script_.login_drop) return FakeReply::drop();
            return FakeReply::html(results_page(script_.login_results), script_.login_status);
        }
        if (act == "Upload") {
            if (script_.upload_drop) return FakeReply::drop();
            return FakeReply::html(results_page(script_.upload_results), script_.upload_status);
        }
    }
    // Takes no act field and shares the scripted results and status of the event upload, but not
    // its scripted drop.
    if (req.path == "/qr/qrupload" && req.method == "POST")
        return FakeReply::html(results_page(script_.upload_results), script_.upload_status);
    return FakeReply::html("<html><body>introuvable</body></html>", 404);
}

}  // namespace mvtest
