#pragma once
// Web sites of our own on 127.0.0.1 for the site clients' tests: a small HTTP/1.1 server
// run in a thread (one connection at a time, "Connection: close"), and on top of it a
// scripted federation administration site and a scripted maker's service.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/console.h"
#include "support/program.h"

namespace mvtest {

struct FakeRequest {
    struct FilePart {
        std::string field;
        std::string filename;
        std::string content;
        std::string content_type;
    };

    std::string method;
    std::string path;                                          // without the query
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    // Text fields of a URL-encoded or multipart body, in body order.
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<FilePart> files;
    int status = 0;  // the status answered; 0 when the connection was cut off or left hanging

    std::string header(std::string_view name) const;  // "" when absent
    std::optional<std::string> field(std::string_view name) const;
    std::optional<std::string> cookie(std::string_view name) const;
    std::vector<std::string> field_names() const;
    bool is_multipart() const;
};

struct FakeReply {
    enum class Mode { answer, drop, hang };
    Mode mode = Mode::answer;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // raw bytes

    static FakeReply html(std::string body, int status = 200);
    static FakeReply redirect(std::string location, int status = 302);
    static FakeReply drop();  // close the connection without answering
    static FakeReply hang();  // say nothing until the server stops, its hangs are released or 20 s pass
};

// A fault of the whole site, in place of its handler's answers until it is cleared.
enum class Outage {
    none,
    error500,  // every request answered 500 with an error page
    hang,      // nothing said until the outage ends, the server stops or a minute has passed
    drop,      // every connection closed without an answer
};

class FakeServer {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;
    explicit FakeServer(Handler handler);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    std::string base() const;  // "http://127.0.0.1:<port>"
    std::vector<FakeRequest> requests() const;
    // The requests received since the last call, handed over and forgotten here.
    std::vector<FakeRequest> take_requests();
    void set_outage(Outage outage) { outage_ = outage; }
    // Ends the hangs of the requests held now (FakeReply::hang): their connections close.
    void release_hangs() { ++releases_; }

private:
    void run();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<Outage> outage_{Outage::none};
    std::atomic<unsigned> releases_{0};
    mutable std::mutex mutex_;
    std::vector<FakeRequest> requests_;
    std::thread thread_;
};

// Sets a key of the settings section "sites", making the settings object when needed.
void set_site_setting(const std::string& key, const std::string& value);

// ---- the federation's administration site ----

struct FedScript {
    std::string pwd = "s3cret";            // the password the login accepts
    std::string drop_login_for;            // homologation number whose login is cut off
    bool shown = false;                    // display state held by the site
    std::optional<std::string> label;      // display switch label in place of the usual one
    int login_status = 200;                // status of the answer to a login (not its redirect)
    int upload_status = 200;               // status of the answer to an upload
    bool root_drop = false;                // connection closed on the root page
    bool root_without_validation = false;  // root page lacks __EVENTVALIDATION
    bool login_drop = false;
    bool login_without_validation = false;  // tournament page after login lacks __EVENTVALIDATION
    bool upload_drop = false;
    bool upload_without_switch = false;
    bool display_drop = false;
    bool display_without_switch = false;
};

class FakeFedSite {
public:
    explicit FakeFedSite(FedScript script = {});
    std::string base() const { return server_.base(); }
    std::vector<FakeRequest> requests() const { return server_.requests(); }
    std::vector<FakeRequest> take_requests() { return server_.take_requests(); }
    void set_outage(Outage outage) { server_.set_outage(outage); }
    bool shown() const;
    // While on, an upload is read whole and never answered (as a site that stalls once the
    // file has arrived); turned off, the uploads held so far are let go unanswered.
    void hold_uploads(bool on);

    static constexpr const char* SESSION_COOKIE = "ASP.NET_SessionId";
    static constexpr const char* SESSION_VALUE = "fedsess42";

private:
    FakeReply handle(const FakeRequest& req);
    std::string page(const std::string& stage, bool validation, bool with_switch) const;

    mutable std::mutex mutex_;
    FedScript script_;
    bool hold_uploads_ = false;
    FakeServer server_;
};

// ---- the maker's web service ----

struct OrvantaScript {
    std::vector<std::string> login_results = {"Connexion OK"};
    std::vector<std::string> upload_results = {"Fichier recu"};
    int login_status = 200;
    int upload_status = 200;
    bool get_drop = false;
    bool login_drop = false;
    bool upload_drop = false;
};

class FakeOrvanta {
public:
    explicit FakeOrvanta(OrvantaScript script = {});
    std::string base() const { return server_.base(); }
    std::vector<FakeRequest> requests() const { return server_.requests(); }
    std::vector<FakeRequest> take_requests() { return server_.take_requests(); }
    void set_outage(Outage outage) { server_.set_outage(outage); }

    static constexpr const char* SESSION_COOKIE = "orvsess";
    static constexpr const char* SESSION_VALUE = "tok77";

private:
    FakeReply handle(const FakeRequest& req);

    OrvantaScript script_;
    FakeServer server_;
};

}  // namespace mvtest
