// The portal's start-up steps, the machine's address and the portal's fixed routes.
#include "portal/portalsite.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <mutex>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "eventdb/eventfile.h"
#include "eventdb/sqlgate.h"
#include "foundation/bootpath.h"
#include "foundation/filekit.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"
#include "foundation/threadkit.h"
#include "web/revokedtokens.h"
#include "web/sessions.h"
#include "web/webfacade.h"
#include "web/zbuffer.h"

namespace fs = std::filesystem;

namespace mv {
namespace {

// Any public address reached through the default route; connecting a datagram socket to it
// only makes the system pick the outgoing interface, nothing is sent.
constexpr const char* kProbeAddress = "1.1.1.1";
constexpr int kProbePort = 80;

constexpr const char* kNoNetwork = " !!!!!!! Pas de reseau disponible <=====================================";

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

struct AddrinfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

std::string dotted(const in_addr& addr) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return {};
    return text;
}

// The local address the system picks for the way out; nothing when there is no route.
std::optional<std::string> probe_outgoing_address() {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return std::nullopt;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kProbePort);
    if (::inet_pton(AF_INET, kProbeAddress, &target.sin_addr) != 1) return std::nullopt;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
    std::string text = dotted(local.sin_addr);
    if (text.empty()) return std::nullopt;
    return text;
}

fs::path installation_folder(const http::AppCtx& ctx) { return fs::path(ctx.app_dir).parent_path(); }

bool writable(const fs::path& folder) { return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0; }

// The sessions folder when the settings name none: "tmp" of the installation when this user
// may write there (made when missing), else "mirvane-sessions" beside the data folder
// "orvanta" (an installation made by root, run by another user). Empty, after an alert
// naming the setting that moves it, when neither can be made.
std::string default_sessions_folder(const fs::path& install) {
    const fs::path tmp = install / "tmp";
    std::error_code ec;
    std::string why = tmp.string() + ": pas le droit d'écrire";
    if (fs::is_directory(tmp, ec) ? writable(tmp) : writable(install)) {
        try {
            if (!fs::exists(tmp)) make_folder(tmp, fs::perms::owner_all);
            return tmp.string();
        } catch (const fs::filesystem_error& e) {
            why = tmp.string() + ": " + e.code().message();
        }
    }
    try {
        const fs::path beside = get_datadir().parent_path() / "mirvane-sessions";
        try {
            if (!fs::is_directory(beside)) make_folder(beside, fs::perms::owner_all);
            return beside.string();
        } catch (const fs::filesystem_error& e) {
            why += "; " + beside.string() + ": " + e.code().message();
        }
    } catch (const std::exception& e) {
        // The data folder itself cannot be made.
        why += std::string("; ") + e.what();
    }
    console_alert_line("aucun dossier des sessions n'a pu être créé (" + why +
                       ") : connexions et déconnexions en mémoire seulement; [general] sessions_dir de " +
                       (install / "app.ini").string() + " nomme le dossier à utiliser");
    return {};
}

// Sessions and logouts live in the sessions folder: a folder named but refused is said with
// the setting that names it; without one, the logouts of an earlier run cannot be known.
void open_session_files() {
    const std::string named = getcfg("general", "sessions_dir", "");
    const std::string dir = open_sessions_dir();
    if (!named.empty() && dir.empty()) {
        const Settings* settings = get_config();
        const auto file = settings ? settings->source_of("general", "sessions_dir") : std::nullopt;
        console_alert_line("[general] sessions_dir = " + named + (file ? " de " + *file : std::string()) +
                           " : dossier absent ou refusé : connexions et déconnexions en mémoire seulement; créez-le "
                           "ou nommez-en un autre");
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    revokedtokens::keep_in(dir.empty() ? std::nullopt : std::optional<fs::path>(dir), now,
                           http::Cookie{}.max_age);
}

// The host name with its other names and IPv4 addresses; throws when it cannot be resolved.
std::string resolve_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) throw std::runtime_error("gethostname failed");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* raw = nullptr;
    if (int rc = ::getaddrinfo(name, nullptr, &hints, &raw); rc != 0)
        throw std::runtime_error(std::string("cannot resolve host name ") + name + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrinfoFree> list(raw);

    std::string aliases;
    if (list->ai_canonname != nullptr && std::string_view(list->ai_canonname) != name) aliases = list->ai_canonname;
    std::string addresses;
    for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        std::string text = dotted(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
        if (addresses.find("'" + text + "'") != std::string::npos) continue;
        addresses += (addresses.empty() ? "'" : ", '") + text + "'";
    }
    return std::string("('") + name + "', [" + (aliases.empty() ? "" : "'" + aliases + "'") + "], [" + addresses + "])";
}

// What a cut run of this server left in the folders its event-folder lock covers: the
// event's "out" folder, its backups, and its local publication when that lies in the event
// folder. Folders that other servers may share (the sessions folder, a local publication
// elsewhere) are left to their own tidying.
// The ending of a backup's folder that was cut before its copies ended.
constexpr std::string_view kCutBackup = "-coupee";

void remove_cut_writes(const fs::path& event_dir) {
    std::vector<fs::path> folders = {event_dir / "out"};
    if (const auto local = local_publish_folder()) {
        const fs::path folder = fs::weakly_canonical(fs::absolute(*local));
        const fs::path inside = folder.lexically_relative(fs::weakly_canonical(event_dir));
        if (!inside.empty() && *inside.begin() != "..") folders.push_back(folder);
    }
    // The backups' folder itself holds the publisher's marker file.
    const fs::path backups = event_dir / "auto_save";
    folders.push_back(backups);
    std::vector<fs::path> copies;
    std::error_code ec;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("bak-")) copies.push_back(it->path());
    folders.insert(folders.end(), copies.begin(), copies.end());
    for (const fs::path& folder : folders)
        for (const std::string& name : remove_leftover_temporaries(folder))
            out("fichier temporaire d'une écriture coupée supprimé:", (folder / name).string());
    // A backup cut before its copies ended holds whole copies of some files only: it is
    // renamed as cut, so that nobody takes it for the event's backup of that time.
    for (const fs::path& folder : copies) {
        if (!was_cut(folder)) continue;
        fs::path cut = folder;
        if (!folder.filename().string().ends_with(kCutBackup)) {
            cut += std::string(kCutBackup);
            fs::rename(folder, cut, ec);
            if (ec) {
                out("!!!!ERROR sauvegarde coupée non renommée:", folder.string(), ec.message());
                continue;
            }
            sync_folder(backups);
            out("sauvegarde coupée avant la fin de ses copies, renommée:", cut.string());
        }
        forget_cut(cut);
    }
}

}  // namespace

namespace {

// The lock on the folder this server holds.
struct HeldFolder {
    std::mutex mutex;
    UniqueFd lock;
};

HeldFolder& held_folder() {
    static HeldFolder held;
    return held;
}

bool same_folder(int fd, const fs::path& folder) {
    struct stat held {};
    struct stat other {};
    return ::fstat(fd, &held) == 0 && ::stat(folder.c_str(), &other) == 0 && held.st_dev == other.st_dev &&
           held.st_ino == other.st_ino;
}

}  // namespace

std::string FolderClaim::refusal() const {
    std::string text = "un autre serveur sert déjà ce dossier d'événement: " + folder.string();
    if (holder) text += " (pid " + std::to_string(*holder) + ")";
    return text;
}

FolderClaim try_event_folder(const fs::path& folder) {
    FolderClaim claim;
    claim.folder = folder;
    HeldFolder& held = held_folder();
    std::lock_guard lock(held.mutex);
    // A second lock of this process on its own folder would find it taken.
    if (held.lock.valid() && same_folder(held.lock.get(), folder)) {
        claim.found = Hold::held;
        return claim;
    }
    TakenLock taken = take_lock(folder, O_RDONLY | O_DIRECTORY);
    claim.found = taken.found;
    claim.lock = std::move(taken.fd);
    claim.error = taken.error;
    if (claim.found == Hold::elsewhere) claim.holder = lock_holder(folder);
    return claim;
}

void keep_event_folder(FolderClaim claim) {
    if (claim.found == Hold::elsewhere) throw std::runtime_error(claim.refusal());
    if (claim.found == Hold::unavailable)
        out("!!!!ERROR verrou du dossier d'événement non posé:", claim.folder.string(), std::strerror(claim.error));
    HeldFolder& held = held_folder();
    std::lock_guard lock(held.mutex);
    if (claim.found == Hold::held && !claim.lock.valid()) return;
    // The lock of the folder held before goes with its descriptor.
    held.lock = std::move(claim.lock);
}

void claim_event_folder(const fs::path& folder) { keep_event_folder(try_event_folder(folder)); }

bool holds_event_folder(const fs::path& folder) {
    HeldFolder& held = held_folder();
    std::lock_guard lock(held.mutex);
    return held.lock.valid() && same_folder(held.lock.get(), folder);
}

fs::path phones_event_document() {
    const std::string ini_dir = getcfg(SYS_SECTION, "ini_dir");
    return ini_dir.empty() ? fs::path() : fs::path(ini_dir) / "1event.json";
}

bool is_packaged_build() { return std::getenv("MIRVANE_PACKAGED") != nullptr; }

std::string get_appdir() {
    if (const char* unpack = std::getenv("MIRVANE_PACKAGED"); unpack != nullptr && *unpack != '\0') {
        std::string folder = fs::absolute(unpack).lexically_normal().string();
        out("Proden   :", folder);
        return folder;
    }
    // Every library of the server sits in one folder, the bootpath library's.
    std::string folder = bootpath_base_folder().string();
    out("Deven    :", folder);
    return folder;
}

std::vector<InterfaceAddress> local_ipv4_addresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return {};
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    std::vector<InterfaceAddress> found;
    for (ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if ((it->ifa_flags & IFF_UP) == 0) continue;
        std::string text = dotted(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr);
        if (text.empty()) continue;
        found.push_back({it->ifa_name, text, (it->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return found;
}

std::optional<std::string> choose_ip_address(const std::optional<std::string>& probed,
                                             const std::vector<InterfaceAddress>& interfaces) {
    if (probed) return probed;
    for (const auto& entry : interfaces)
        if (!entry.loopback) return entry.address;
    for (const auto& entry : interfaces)
        if (entry.loopback) return entry.address;
    return std::nullopt;
}

std::optional<std::string> get_ip_adress() {
    std::optional<std::string> probed = probe_outgoing_address();
    if (probed) return probed;
    std::optional<std::string> chosen = choose_ip_address(std::nullopt, local_ipv4_addresses());
    if (chosen) return chosen;
    out(kNoNetwork);
    // Process-wide, so the server's signal handling sees it whichever thread waits for it.
    ::kill(::getpid(), SIGINT);
    return std::nullopt;
}

void initial_config(http::AppBase& app) {
    auto& ctx = app.ctx;
    ctx.app_dir = get_appdir();
    ctx.is_frozen = is_packaged_build();
    fs::path install = installation_folder(ctx);

    set_config_sys_section(fs::current_path() / "config.ini", "mv0.log");
    init_log((fs::path(get_event_default_dir()) / "mv.log").string());

    fs::path app_ini = install / "app.ini";
    load_config(app_ini);
    // Read between the two loads: only app.ini (and what it inherits) sets the port.
    ctx.port = listening_port(app_ini);

    if (getcfg("general", "sessions_dir").empty())
        if (const std::string sessions = default_sessions_folder(install); !sessions.empty())
            setcfg("general", "sessions_dir", sessions);
    // Kept owner-only (or refused with a console line), and cleared of old session files.
    open_sessions_dir();
    out("app_ini  :", app_ini.string());
    out("sessions :", getcfg("general", "sessions_dir"));
}

boost::asio::awaitable<void> my_init_entry(http::AppBase& app) {
    auto& ctx = app.ctx;
    fs::path install = installation_folder(ctx);

    fs::path outweb = install / ".outweb";
    if (fs::is_directory(outweb)) {
        ctx.out_dir = outweb.string();
        trc("outweb: " + outweb.string());
    } else {
        ctx.out_dir.reset();
    }

    fs::path config_ini = fs::current_path() / "config.ini";
    set_config_sys_section(config_ini, "mv1.log");
    load_event_info(get_event_default_filename(), true, true, false);
    load_config(config_ini);
    report_setup(app, config_ini);
    // Only the folder this server holds is its own to clean.
    if (Value dir = event_param("sys", "dir", Value()); dir.is_string() && !dir.get<std::string>().empty()) {
        const fs::path event_dir = fs::absolute(dir.get<std::string>());
        if (holds_event_folder(event_dir)) remove_cut_writes(event_dir);
    }
    // config.ini may name another sessions folder.
    open_session_files();
    std::string dbtype = getcfg("pointage", "dbtype", "mdb");

    auto buf = std::make_shared<ZBuffer>();
    std::optional<std::string> ip = get_ip_adress();
    // The information zone is HTML: its values go in as text.
    buf->outz("info", "pointage dbtype=", html_escape(dbtype), "<br>");
    buf->outz("info", "IP_address: <strong>", html_escape(ip.value_or("pas de reseau")), " </strong><br>");
    buf->outz("info", "event_name:", html_escape(value_text(event_name())), "<br>");
    buf->outz("info", "ini_dir:", html_escape(getcfg(SYS_SECTION, "ini_dir")), "<br>");
    buf->outz("info", "pwd work:", html_escape(fs::current_path().string()), "<br>");
    buf->outz("info", "process:", std::to_string(::getpid()), "<br>");
    buf->outz("info", "drivers ODBC:", "<br>\n");
    for (const std::string& driver : odbc_driver_names()) buf->outz("info", " - ", html_escape(driver), "<br>\n");
    ctx.buf = buf;

    out("reseau   :", resolve_host_name());
    out("PORT     : " + std::to_string(ctx.port));

    fs::current_path(ctx.app_dir);

    static_("/rc", install / "rc");
    static_("/rex", install / "rex");
    try {
        static_("/ext", install / "php");
    } catch (const std::exception&) {
        // "php" is optional.
    }
    co_return;
}

// main_add_routes and the fixed pages: portalroutes.cpp.

}  // namespace mv
