#pragma once
// The portal's own part of the web application: its two start-up steps, the hook that
// gives every request its page buffer with the common page fields, the console-output
// log file and the fixed routes.
//
// Folders: the start folder (working folder when the server starts; config.ini is read
// there), the libraries' folder (`app_dir`, the working folder once the portal is
// configured), the installation folder (its parent: app.ini, "html", "rc", "rex", "php",
// "tmp", ".outweb") and the data folder ("orvanta" in the user's data folder).
//
// Packaged build: the package marks the process by setting the environment variable
// MIRVANE_PACKAGED; its value, when not empty, is the folder into which the package put
// the server's libraries, which then is the libraries' folder.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/console.h"
#include "foundation/filekit.h"
#include "web/httpcore.h"

namespace mv {

// ---- console-output log file ----

// The data folder: "orvanta" in the folder named by APPDATA when that is set, else by
// XDG_DATA_HOME (when absolute), else in ~/.local/share (made when missing). The
// "orvanta" folder is created when missing. Throws std::runtime_error when no base folder
// is known (none of APPDATA, XDG_DATA_HOME, HOME) and std::filesystem::filesystem_error
// when the folder cannot be created.
std::filesystem::path get_datadir();

// The one lock of every log-file writer of the process. Console writers run under
// goutlock, so the order is always goutlock, then this lock; glock is never taken here.
std::mutex& logfile_lock();

// The text sink that takes the place of standard output and standard error: every piece
// written is appended to "orvanta.log" of the data folder, in UTF-8; the log's syncing
// (start_log_sync) puts it on the disk within seconds. Several sinks may exist at once; they
// all write the same file.
//
// The file is bounded: a piece that would take it past size_limit begins it again with the
// run's head (what it received from its start until close_log_head: the start line, the
// banner, the configuration lines, at most 64 KiB) and a line naming where the lines before
// went: the part dropped, "orvanta.log.older", replacing the one dropped before. So the last
// size_limit bytes of the run's history are always on the disk. The previous run's file
// "orvanta.log.1" (with its dropped part, "orvanta.log.1.older"), made at the start, stays
// until the next start: a crashed run's log is never lost to the next run's output. The disk
// holds at most four files of about size_limit each.
class RedirectLogfile {
public:
    static constexpr std::uintmax_t size_limit = 16 * 1024 * 1024;

    // Without a mode the file is begun afresh (made when missing) with the line
    // "-------- started ", its earlier content (the previous run's) kept as "orvanta.log.1",
    // and its head is open again; with any mode (1 in practice) the file is not touched.
    // Throws when the data folder is unknown or, without a mode, the file cannot be written.
    explicit RedirectLogfile(std::optional<int> mode = std::nullopt);

    // Appends `message` unchanged (starting the file again first when it would pass
    // size_limit). When the file cannot be written the text goes to the process's real
    // standard error instead, so it is never lost silently.
    void write(std::string_view message) const;
    // Nothing to do: every write is in the file, which the log's syncing puts on the disk.
    void flush() const {}

    const std::filesystem::path& fname() const { return fname_; }

    // A console writer (for set_console_out / set_console_err) that writes through this sink.
    ConsoleWriter writer() const;

private:
    std::filesystem::path fname_;
};

// Makes one RedirectLogfile() (file emptied, start line written), installs it as both the
// console's standard output and standard error and starts the log's syncing. When the file
// is another running server's, or cannot be begun (no data folder, a full disk), the console
// stays on the process's own streams with one line on standard error saying why; nothing is
// thrown.
void redirect_console_to_logfile();

// The server's start is over: what the log receives from now on is no longer part of the
// run's head that each file begun again past its bound opens with.
void close_log_head();

// The log's syncing: a thread ("logsync") that puts the lines written to `fname` on the
// disk (fdatasync, and its folder after a file was begun or renamed) two seconds at most
// after they came, and at once after an alert line; a power cut takes at most those
// seconds. stop_log_sync syncs what is left and joins the thread (the server's last step).
void start_log_sync(const std::filesystem::path& fname);
void stop_log_sync();

// ---- start-up ----

// Whether the process runs from a package (MIRVANE_PACKAGED set).
bool is_packaged_build();

// The libraries' folder (absolute): the package's folder in a packaged build that names
// one (console line "Proden   :"), else the folder of this library's file ("Deven    :").
std::string get_appdir();

// One IPv4 address of a local interface, as getifaddrs lists it.
struct InterfaceAddress {
    std::string name;
    std::string address;  // dotted form
    bool loopback = false;
};

// The IPv4 addresses of the local interfaces that are up, in the system's order.
std::vector<InterfaceAddress> local_ipv4_addresses();

// The address to show for this machine: the probed address when there is one, else the
// first non-loopback interface address, else the first loopback address (a machine with
// only loopback still serves itself); nothing when there is no IPv4 address at all.
std::optional<std::string> choose_ip_address(const std::optional<std::string>& probed,
                                             const std::vector<InterfaceAddress>& interfaces);

// The local IPv4 address of the interface through which the machine reaches the network:
// a datagram socket connected to a public address (connecting sends nothing) tells it;
// when that fails, choose_ip_address picks from the interfaces. When no address is left
// it writes " !!!!!!! Pas de reseau disponible <====...", raises the interrupt signal
// against its own process (the server then stops) and answers nothing.
std::optional<std::string> get_ip_adress();

// ---- the event folder this server holds ----
//
// One server per event folder: the folder of the event this server serves is claimed by a
// lock on the folder's own descriptor (no deletion of a file undoes it), at the start and
// for each event opened in the window, and given up once another folder's event serves.
// Only the folder it holds is this server's to clean.

// A claim tried for an event folder, not yet the folder this server holds.
struct FolderClaim {
    std::filesystem::path folder;
    Hold found = Hold::unavailable;  // held: locked now, or already the folder this server holds
    UniqueFd lock;                   // the lock taken now; none when the folder was already held
    int error = 0;                   // unavailable: why
    std::optional<pid_t> holder;     // elsewhere: the process that holds it, when the system says
    // "un autre serveur sert déjà ce dossier d'événement: <folder>", and " (pid <n>)" when known.
    std::string refusal() const;
};

// Tries the lock of `folder` at once; the folder held so far stays held.
FolderClaim try_event_folder(const std::filesystem::path& folder);

// Makes the claim's folder the one this server holds and gives up the one held before. A
// claim held elsewhere is refused (std::runtime_error with its refusal); one whose lock
// could not be taken is said on the console, and the server then holds no folder.
void keep_event_folder(FolderClaim claim);

// At the start: try_event_folder, then keep_event_folder.
void claim_event_folder(const std::filesystem::path& folder);

// Whether `folder` is the folder this server holds, whatever path names it.
bool holds_event_folder(const std::filesystem::path& folder);

// The document the phones read at "/getevent": "1event.json" of the folder of config.ini,
// which opening another event does not change. Empty when that folder is unknown.
std::filesystem::path phones_event_document();

// The files' worker that hashes that document into its entity tag, off the web loop.
inline constexpr const char* kEventTagWorker = "(1event.json)";

// First start-up step (web thread, before my_init_entry): app_dir, is_frozen, the
// system settings section, the run log "mv.log" beside the default event file, app.ini
// of the installation folder, the port, the sessions folder (when the settings name none:
// "tmp" of the installation where this user may write, else "mirvane-sessions" beside the
// data folder; sessions in memory, with an alert, when neither can be made). Throws when the
// port setting is not a port (listening_port).
void initial_config(http::AppBase& app);

// The port of the settings ([general] port, default 80; an empty key counts as not set).
// Anything but a whole number from 1 to 65535 is refused (ToldFailure) after an alert
// naming the setting, the file that gives it (`app_ini` when none) and the range: nothing
// listens.
int listening_port(const std::filesystem::path& app_ini);

// Whether the server can listen on `port` (a socket bound and closed again): a port taken or
// refused is one alert (listen_failure_line, naming the program that holds it when this user
// may see it) and a ToldFailure, before anything else of the start is said.
void check_port_free(int port);

// "http://<host>/" with ":<port>" unless the port is 80.
std::string portal_address(const std::string& host, int port);

// Second start-up step (run to its end on a temporary event loop; never suspends):
// out_dir, the default event file, config.ini, the sessions folder and the logouts kept in it
// (web/revokedtokens.h), the information zone of the application buffer, the console lines, the libraries' folder as working folder and the static
// folders "/rc", "/rex" and "/ext"; in the event folder when this server holds it, the
// temporary files of writes that a cut run left. Throws when "rc" or "rex" is missing or the host
// name cannot be resolved.
boost::asio::awaitable<void> my_init_entry(http::AppBase& app);

// The port a portal address ("http://machine:port/...", the scheme optional) sends a
// browser to, and whether the address writes it; nothing when it is not such an address.
struct AddressPort {
    int port = 0;
    bool written = false;
    bool operator==(const AddressPort&) const = default;
};
std::optional<AddressPort> address_port(std::string_view url);
// Why a phone given `url` ([velsite] url) would not reach a server listening on `port`: not
// such an address, no "http://" before it, https, a loopback host (each phone itself), another
// port. Nothing when it leads here.
std::optional<std::string> public_address_fault(std::string_view url, int port);

// Run by my_init_entry once the event and config.ini are loaded. First the start report, on
// the terminal and in the control window: the address for the phones, logins and reading,
// each tournament with its file and round, where publications and backups go, the zone of
// the stamps. Then the console line "config.ini lu : <path>" and one line for each mistake of
// the set-up (no config.ini, one that others may read, the event's own config.ini not read,
// a key or section of the settings or the event file that nobody reads, a value of the
// wrong form, a text read as Latin-1, logins off, param/my_secret missing or short, a
// [velsite] url that does not lead here, a tournament line that gives no tournament or
// repeats another, an event without a tournament, a check-in file missing), each also on the
// terminal.
void report_setup(const http::AppBase& app, const std::filesystem::path& config_ini);

// The operator's line when the server cannot listen on `port`: the system's reason in
// words (never where in a library it was raised) and, for a port that needs root or one
// taken, what to set instead.
std::string listen_failure_line(int port, const boost::system::error_code& error);

// The portal's fixed routes, registered after the handler modules' own routes.
void main_add_routes(http::AppBase& app);

// The reply of the folder listing route for its value `dir` (as received, percent escapes
// still in): the listing of that folder below the listing root. Throws http::HttpError for
// a folder it refuses or when no listing root can be used.
std::string jfiletree_listing(std::string_view dir);

// ---- request hook ----

// The fixed marker put in every request context's `z1`.
inline constexpr std::string_view REQUEST_MARKER = "zctx-portal";

// First request step: gives the request its context (kept when it has one) with a new
// page buffer holding the common page fields (menu, list_labels, event_name,
// page_refresh, table_per_page, js_suffix, js_prefix), made at its first use
// (RequestCtx::page_buffer: when a page renders). Never suspends; begin_request is the
// same step as a plain call.
boost::asio::awaitable<void> run_before_handler(http::Request& request);
void begin_request(http::Request& request);

// Column labels of the check-in lists.
struct ListeJoueurs {
    static constexpr std::string_view ref = "REF";
    static constexpr std::string_view nom = "NOM";
    static constexpr std::string_view prenom = "PRENOM";
    static constexpr std::string_view pointage = "POINTAGE";
};

}  // namespace mv
