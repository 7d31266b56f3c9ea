// The mistakes an operator makes when setting up an event, each one started as the server
// program and told where the operator looks: one line in the console log, the same line on
// the terminal when the start finds it, and the page's own words where a page is involved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <tuple>
#include <utility>

#include "support/httpclient.h"
#include "support/sqlitefile.h"
#include "support/program.h"
#include "support/tempdir.h"
#include "support/text.h"
#include "foundation/corelib.h"
#include "foundation/filekit.h"
#include "portal/portalsite.h"
#include "web/webauth.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mvtest::eventually;

namespace {

using mvtest::replace_all;

constexpr const char* kUser = "arbitre";
constexpr const char* kPassword = "Mot-de-passe-7";

std::string read_or_empty(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec) ? mvtest::read_file(file) : "";
}

// The lines of `text` that begin with `start`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& start) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind(start, 0) == 0) found.push_back(line);
        at = end + 1;
    }
    return found;
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string_view line : mv::split_lines(text)) lines.emplace_back(line);
    return lines;
}

// The start report that opens the terminal of every start: its first line, then the lines
// under it, each begun by two blanks. 0 when there is none.
std::size_t report_length(const std::vector<std::string>& lines) {
    if (lines.empty() || lines[0].rfind("mirvane " + std::string(mv::VERSION) + " (pid ", 0) != 0) return 0;
    std::size_t n = 1;
    while (n < lines.size() && lines[n].rfind("  ", 0) == 0) ++n;
    return n;
}

// What the terminal says besides the start report.
std::vector<std::string> said(const std::string& terminal) {
    std::vector<std::string> lines = text_lines(terminal);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(report_length(lines)));
    return lines;
}

void edit(const fs::path& file, const std::string& from, const std::string& to) {
    const std::string text = mvtest::read_file(file);
    ASSERT_NE(text.find(from), std::string::npos) << file << " has no " << from;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << replace_all(text, from, to);
}

// The line of `file` that holds `part` rewritten by `change`.
void edit_line(const fs::path& file, const std::string& part, const std::function<std::string(std::string)>& change) {
    const std::string text = mvtest::read_file(file);
    const std::size_t at = text.find(part);
    ASSERT_NE(at, std::string::npos) << file << " has no " << part;
    const std::size_t begin = text.rfind('\n', at) + 1;
    const std::size_t end = text.find('\n', at);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << text.substr(0, begin) << change(text.substr(begin, end - begin)) << text.substr(end);
}

// The demo event, made once: each case works on a copy of it.
const fs::path& demo_event() {
    static mvtest::TempDir dir;
    static const fs::path made = [] {
        const fs::path event = fs::canonical(dir.path()) / "demo";
        const pid_t gen = mvtest::spawn(DEMOEVENT_EXE,
                                        {"--dir", event.string(), "--open", "12", "--haley", "8", "--rr", "4",
                                         "--user", kUser, "--password", kPassword},
                                        dir.path(), {}, dir / "demoevent.txt");
        EXPECT_EQ(mvtest::wait_exit(gen, 300s), 0) << read_or_empty(dir / "demoevent.txt");
        return event;
    }();
    return made;
}

// Whether this process may do what an operator's account may not: read any file, listen on
// a port below 1024. Root starts the server without those rights, so that it meets the
// refusals an operator meets.
bool privileged() { return ::geteuid() == 0; }

// One run: a copy of the demo event, a private installation, the server started on it.
class Venue {
public:
    Venue() : root_(fs::canonical(dir_.path())), event_(root_ / "event"), inst_(root_ / "inst") {
        fs::copy(demo_event(), event_, fs::copy_options::recursive);
        mvtest::private_installation(MIRVANE_EXE, inst_, mvtest::server_port());
    }
    ~Venue() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            mvtest::wait_exit(pid_, 30s);
        }
    }

    const fs::path& root() const { return root_; }
    pid_t pid() const { return pid_; }
    const fs::path& event() const { return event_; }
    fs::path config() const { return event_ / "config.ini"; }
    const fs::path& inst() const { return inst_; }
    int port() const { return port_; }
    std::string log() const { return read_or_empty(root_ / "data" / "orvanta" / "orvanta.log"); }
    std::string terminal() const { return read_or_empty(root_ / "terminal.txt"); }

    // How the server is started: from which folder, with which arguments, what app.ini holds
    // besides the port, and without the rights of root.
    fs::path folder;
    std::vector<std::string> args;
    std::string app_lines;
    bool as_operator = false;
    // The config.ini of the event gives the phones an address with the server's port, unless
    // it has a [velsite] section of its own.
    bool public_address = true;
    std::vector<std::pair<std::string, std::string>> extra_env;

    // Started until it serves: false (with the reason in `why`) when it never does.
    bool serve(std::string& why) {
        mvtest::ServerStart how =
            mvtest::server_start(inst_, folder.empty() ? event_ : folder, root_ / "data", root_ / "terminal.txt");
        std::tie(how.program, how.args) = command();
        how.env = env();
        how.set_port = [this](int port) {
            std::ofstream(inst_ / "app.ini") << "[general]\nport = " << port << "\n" << app_lines;
            port_ = port;
            give_public_address();
        };
        how.limit = 180s;
        const mvtest::RunningServer server = mvtest::start_server(how);
        pid_ = server.pid;
        why = server.why;
        return pid_ > 0;
    }
    // Started with app.ini as it stands, until it ends by itself: its exit status.
    int run_to_end() {
        const auto [program, full] = command();
        const pid_t pid = mvtest::spawn(program, full, folder.empty() ? event_ : folder, env(), root_ / "terminal.txt");
        return mvtest::wait_exit(pid, 180s);
    }
    // Stopped by the terminate signal, or found ended: its exit status.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        const int status = mvtest::wait_exit(pid_, 60s);
        pid_ = -1;
        return status;
    }
    // Waits for the server to end by itself.
    int ended() {
        if (pid_ <= 0) return -1;
        const int status = mvtest::wait_exit(pid_, 120s);
        pid_ = -1;
        return status;
    }

private:
    void give_public_address() {
        if (!public_address || !fs::exists(config())) return;
        std::string text = mvtest::read_file(config());
        const std::string ours = "\n[velsite]\n; the test's port\nurl = http://192.168.1.20:";
        const std::size_t at = text.find(ours);
        if (at == std::string::npos && text.find("[velsite]") != std::string::npos) return;
        text = text.substr(0, at) + ours + std::to_string(port_) + "/\n";
        std::ofstream(config(), std::ios::binary | std::ios::trunc) << text;
    }

    // The server program and its arguments; as an operator, without the rights of root.
    std::pair<fs::path, std::vector<std::string>> command() const {
        if (!(as_operator && privileged())) return {inst_ / "mirvane", args};
        std::vector<std::string> full = {"--bounding-set", "-dac_override,-dac_read_search,-net_bind_service", "--",
                                         (inst_ / "mirvane").string()};
        full.insert(full.end(), args.begin(), args.end());
        return {"/usr/bin/setpriv", full};
    }
    std::vector<std::pair<std::string, std::string>> env() const {
        const std::string data = (root_ / "data").string();
        auto all = extra_env;
        all.insert(all.end(), {{"XDG_DATA_HOME", data}, {"APPDATA", data}, {"ASAN_OPTIONS", "detect_leaks=0"}});
        return all;
    }

    mvtest::TempDir dir_;
    fs::path root_, event_, inst_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// What a browser is answered, the server's port given.
struct PageCheck {
    std::string method;
    std::string target;
    std::string body;      // the form, for a POST
    std::string expected;  // in the page
    int status = 200;
    std::string headers = "";  // whole lines
};

// How the server goes with the mistake.
enum class Outcome {
    serves,        // it serves; the line comes at start
    first_read,    // it serves; the line comes when a phone asks for the tournament
    stops,         // it serves, then stops by itself when the tournament is asked for
    never_serves,  // it ends without serving
};

struct Mistake {
    std::string name;
    std::function<void(Venue&)> make;
    Outcome outcome;
    // The lines' beginnings, "{event}", "{start}" and "{port}" replaced; the terminal has the
    // same lines whenever the outcome is not first_read, after the start report, and no other.
    std::vector<std::string> lines;
    std::vector<PageCheck> pages;
    // Lines for the log alone: without `lines`, the terminal holds the start report alone.
    std::vector<std::string> log_only = {};
    // Texts that neither the terminal nor the log holds (a line that would say something false).
    std::vector<std::string> absent = {};
    // A file whose making shows that the server went past the start (a publication), waited
    // for before the lines are counted.
    std::string made = "";
    // What the server does about it, checked once it serves.
    std::function<void(Venue&)> check = {};
};

void PrintTo(const Mistake& mistake, std::ostream* os) { *os << mistake.name; }

std::string filled(std::string text, const Venue& venue) {
    text = replace_all(text, "{event}", venue.event().string());
    text = replace_all(text, "{inst}", venue.inst().string());
    text = replace_all(text, "{root}", venue.root().string());
    text = replace_all(text, "{start}", (venue.folder.empty() ? venue.event() : venue.folder).string());
    return replace_all(text, "{port}", std::to_string(venue.port()));
}

void ask_for_the_tournament(const Venue& venue) {
    try {
        mvtest::http_request(static_cast<unsigned short>(venue.port()), "GET", "/mod/ronde.tbl/OPEN/0");
    } catch (const std::exception&) {
        // The server may stop before it answers.
    }
}

// The event's publication keys in place of its "auto_publish: 0".
void publication(Venue& v, const std::string& keys) { edit(v.event() / "event.yaml", "  auto_publish: 0\n", keys); }

// A form of the demo's arbiter.
std::string login_form() { return std::string("username=") + kUser + "&password=" + kPassword; }

// The line of config.ini that sets `key` replaced by `line` (the key's line removed when empty).
void set_config_line(Venue& v, const std::string& key, const std::string& line) {
    const std::string text = mvtest::read_file(v.config());
    const std::size_t at = text.find(key + " = ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t end = text.find('\n', at);
    std::ofstream(v.config(), std::ios::trunc)
        << text.substr(0, at) << line << (line.empty() ? text.substr(end + 1) : text.substr(end));
}

constexpr const char* kNoLogins = "Les connexions arbitre ne sont pas configurées sur ce serveur";
constexpr const char* kKeyFix = " : aucune connexion arbitre n'est acceptée; une clé valable : tr -dc 'A-Z0-9-' </dev/urandom | head -c 17";

// A token signed with `key`, as anyone who read that key can make.
std::string forged_token(const std::string& key) {
    return mv::jwt_encode_hs256(mv::Value{{"username", "intrus"}, {"myjeton", 1}, {"exp", 4102444800LL},
                                          {"jti", "0123456789abcdef0123456789abcdef"}},
                                key);
}

// An SQLite file of another program: a database, without the pairing tables.
void other_database(const fs::path& file) {
    fs::remove(file);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "create table carnet (nom text, adresse text)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// A board of OPEN's round in progress without a result, as its feed shows it to `headers`.
std::optional<mv::Value> open_board(const Venue& v, const std::string& headers = "") {
    const mv::Value feed = mv::Value::parse(
        mvtest::http_request(static_cast<unsigned short>(v.port()), "GET", "/mod/ronde.tbl/OPEN/0", headers).body,
        nullptr, false);
    if (feed.is_discarded() || !feed.contains("data")) return std::nullopt;
    for (const auto& row : feed["data"])
        if (row["p2"]["name"] != "EXEMPT" && (!row["RES"].is_string() || row["RES"].get<std::string>().empty()))
            return row;
    return std::nullopt;
}

std::string number_of(const mv::Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The entry of a White win on `board`, as the round page sends it.
mvtest::HttpAnswer enter_win(const Venue& v, const mv::Value& board, const std::string& headers) {
    return mvtest::http_request(static_cast<unsigned short>(v.port()), "GET",
                                "/mod/ronde.update?Ref1=" + number_of(board["Ref1"]) + "&Ref2=" +
                                    number_of(board["Ref2"]) + "&TrnID=OPEN&rnd=" + number_of(board["Ronde"]) +
                                    "&result=1-0",
                                headers + "Sec-Fetch-Site: same-origin\r\n");
}

// The headers of the demo's arbiter, logged in.
std::string arbiter_headers(const Venue& v) {
    const auto login = mvtest::http_request(static_cast<unsigned short>(v.port()), "POST", "/login",
                                            "Content-Type: application/x-www-form-urlencoded\r\n",
                                            std::string("username=") + kUser + "&password=" + kPassword);
    const std::string token = login.set_cookie("zjeton").value_or("zjeton=");
    return "Cookie: " + token.substr(0, token.find(';')) + "\r\n";
}

// A device without a login enters a result: nothing of the pairing file changes.
void anonymous_entry_is_not_written(Venue& v) {
    const auto board = open_board(v);
    ASSERT_TRUE(board) << v.log();
    const auto before = mvtest::pairing_rows(v.event() / "open.zedu");
    const auto answer = enter_win(v, *board, "");
    EXPECT_NE(answer.status, 200) << answer.body;
    EXPECT_EQ(mvtest::pairing_rows(v.event() / "open.zedu"), before);
}

// The arbiter's entry for OPEN goes to OPEN's file, never to the file another line names.
void entry_goes_to_the_first_lines_file(Venue& v, const std::string& other) {
    const std::string headers = arbiter_headers(v);
    const auto board = open_board(v, headers);
    ASSERT_TRUE(board) << v.log();
    const auto first = mvtest::pairing_rows(v.event() / "open.zedu");
    const auto second = mvtest::pairing_rows(v.event() / other);
    const auto answer = enter_win(v, *board, headers);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(mvtest::pairing_rows(v.event() / "open.zedu"), first);
    EXPECT_EQ(mvtest::pairing_rows(v.event() / other), second);
}

// The demo's config.ini in Windows-1252, its arbiter's password with an "é".
void latin1_password(Venue& v) {
    const std::string text = mvtest::read_file(v.config());
    std::ofstream(v.config(), std::ios::binary | std::ios::trunc)
        << replace_all(text, std::string(kUser) + " = " + kPassword, std::string(kUser) + " = Mot-de-passe-\xE9");
}

const std::vector<Mistake>& mistakes() {
    static const std::vector<Mistake> table = {
        {"NoMistake", [](Venue&) {}, Outcome::serves, {}, {}, {"config.ini lu : {event}/config.ini"}},
        {"TextNamedAsPairingFile",
         [](Venue& v) { std::ofstream(v.event() / "open.zedu", std::ios::trunc) << "Ronde 1\nDupont - Durand 1-0\n"; },
         Outcome::first_read,
         {"{event}/open.zedu n'est pas un fichier d'appariements ("},
         {}},
        {"DatabaseWithoutPairingTables", [](Venue& v) { other_database(v.event() / "open.zedu"); },
         Outcome::first_read, {"{event}/open.zedu n'est pas un fichier d'appariements ("}, {}},
        {"UnreadablePairingFile",
         [](Venue& v) {
             fs::permissions(v.event() / "open.zedu", fs::perms::none, fs::perm_options::replace);
             v.as_operator = true;
         },
         Outcome::first_read,
         {"fichier d'appariements illisible (droits d'accès) : {event}/open.zedu"},
         {}},
        {"TournamentListMisspelt", [](Venue& v) { edit(v.event() / "event.yaml", "\ntournois:\n", "\ntournoi:\n"); },
         Outcome::serves,
         {"{event}/event.yaml, ligne 8 : `tournoi` : section inconnue, ses clés ne sont pas lues — voulez-vous dire "
          "`tournois` ?",
          "l'événement {event}/event.yaml ne liste aucun tournoi (section tournois)"},
         {}},
        {"PairingFileMisspelt", [](Venue& v) { edit(v.event() / "event.yaml", "OPEN;open.zedu;", "OPEN;opne.zedu;"); },
         Outcome::serves,
         {"tournoi OPEN : fichier d'appariements introuvable : {event}/opne.zedu (la ligne 1 de tournois de "
          "{event}/event.yaml : OPEN;opne.zedu;"},
         {PageCheck{"GET", "/mod/ronde.page", "", "<html"}}},
        {"NoPairingFileReadable",
         [](Venue& v) {
             for (const char* name : {"open", "accession", "ferme"})
                 edit(v.event() / "event.yaml", std::string(";") + name + ".zedu;", std::string(";") + name + "x.zedu;");
         },
         Outcome::serves,
         {"tournoi OPEN : fichier d'appariements introuvable : {event}/openx.zedu",
          "tournoi Accession : fichier d'appariements introuvable : {event}/accessionx.zedu",
          "tournoi FERME : fichier d'appariements introuvable : {event}/fermex.zedu",
          "aucun des 3 tournois de {event}/event.yaml n'a de fichier d'appariements lisible (OPEN : "
          "{event}/openx.zedu introuvable; Accession : {event}/accessionx.zedu introuvable; FERME : "
          "{event}/fermex.zedu introuvable) : les téléphones n'en voient aucun"},
         {PageCheck{"GET", "/login", "", "<form"}},
         {},
         {"ne liste aucun tournoi"}},
        {"TournamentLineWithoutSeparators",
         [](Venue& v) {
             edit_line(v.event() / "event.yaml", "OPEN;open.zedu;", [](std::string line) {
                 std::replace(line.begin(), line.end(), ';', ' ');
                 return line;
             });
         },
         Outcome::serves,
         {"la ligne 1 de tournois de {event}/event.yaml ne se coupe pas en champs séparés par « ; » : elle ne donne "
          "aucun tournoi (OPEN open.zedu "},
         {}},
        {"TournamentLineTooShort", [](Venue& v) { edit(v.event() / "event.yaml", ";X;0\n  - FERME", "\n  - FERME"); },
         Outcome::serves,
         {"la ligne 2 de tournois de {event}/event.yaml a 3 champs, il en faut 5 : elle ne donne aucun tournoi "
          "(Accession;accession.zedu;"},
         {}},
        // A quote left open: the reader stops lines later, where the next quote closes it.
        {"EventFileQuoteLeftOpen",
         [](Venue& v) {
             edit(v.event() / "event.yaml", "\"Festival de démonstration\"", "\"Festival de démonstration");
             edit(v.event() / "event.yaml", "  OPEN: \"#1b5e20\"\n", "  OPEN: \"green\"\n");
         },
         Outcome::serves,
         {"le fichier d'événement {event}/event.yaml ne se lit pas : line 2, column 9: quoted text not closed on its "
          "line (the reader stopped at line "},
         {PageCheck{"GET", "/login", "", "<form"}},
         {},
         {"ne liste aucun tournoi"}},
        // The same quote, read to the next quote without a mistake the reader sees: the lines
        // it takes in are said, then what the event lacks for them.
        {"EventFileQuoteTakingLinesIn",
         [](Venue& v) {
             edit(v.event() / "event.yaml", "\"Festival de démonstration\"", "\"Festival de démonstration");
         },
         Outcome::serves,
         {"le fichier d'événement {event}/event.yaml, line 2, column 9 : un texte entre guillemets ne se ferme pas sur "
          "sa ligne : les lignes qui suivent, jusqu'au guillemet suivant, sont lues comme ce texte",
          "l'événement {event}/event.yaml ne liste aucun tournoi (section tournois)"},
         {}},
        {"EventFileIndentedWrongly", [](Venue& v) { edit(v.event() / "event.yaml", "\n  auto_save", "\n auto_save"); },
         Outcome::serves,
         {"le fichier d'événement {event}/event.yaml ne se lit pas : yaml-cpp: error at line 3, column 2: end of map "
          "not found : aucun tournoi n'est servi"},
         {},
         {},
         {"ne liste aucun tournoi"}},
        {"NoEventFile", [](Venue& v) { fs::remove(v.event() / "event.yaml"); }, Outcome::serves,
         {"aucun fichier d'événement {event}/event.yaml (No such file or directory: '{event}/event.yaml') : lancez "
          "mirvane depuis le dossier de l'événement, ou nommez son fichier"},
         {},
         {},
         {"ne liste aucun tournoi"}},
        {"PeriodUnreadable", [](Venue& v) { edit(v.event() / "event.yaml", "auto_publish: 0", "auto_publish: 6O"); },
         Outcome::serves,
         {"auto_publish: 6O de {event}/event.yaml n'est pas un nombre entier de secondes : pas de publication "
          "automatique, ni de départages pour les téléphones (comme auto_publish: 0); écrivez par exemple "
          "auto_publish: 60"},
         {}},
        {"PeriodNegative", [](Venue& v) { edit(v.event() / "event.yaml", "auto_save: 0", "auto_save: -600"); },
         Outcome::serves,
         {"auto_save: -600 de {event}/event.yaml est négatif : pas de sauvegarde automatique (comme auto_save: 0); "
          "écrivez par exemple auto_save: 60"},
         {}},
        // Published every second into another folder: told at the start, and not again at
        // each publication.
        {"PublicationElsewhere",
         [](Venue& v) {
             publication(v, "  auto_publish: 1\n  event_id: \"ailleurs\"\n  event_local: \"" + v.root().string() + "\"\n");
         },
         Outcome::serves,
         {"la publication écrit {root}/ailleurs/1event.json (event_local et event_id de {event}/event.yaml) mais "
          "/getevent envoie {event}/1event.json : les téléphones n'auront pas les départages; pour ce dossier, "
          "event_local: \"{root}\" et event_id: \"event\""},
         {PageCheck{"GET", "/getevent", "", "", 404}},
         {},
         {},
         "{root}/ailleurs/1event.json"},
        {"PublicationFolderParentMissing",
         [](Venue& v) {
             publication(v, "  auto_publish: 60\n  event_id: \"open\"\n  event_local: \"" +
                                (v.root() / "nowhere").string() + "\"\n");
         },
         Outcome::serves,
         {"event_local et event_id de {event}/event.yaml mènent à {root}/nowhere/open, dont le dossier {root}/nowhere "
          "n'existe pas : la publication n'y écrit rien; /getevent envoie {event}/1event.json : les téléphones "
          "n'auront pas les départages; pour ce dossier, event_local: \"{root}\" et event_id: \"event\""},
         {}},
        {"TimedPublicationWithoutCopy", [](Venue& v) { publication(v, "  auto_publish: 60\n"); }, Outcome::serves,
         {"auto_publish sans event_local ni event_id dans {event}/event.yaml : la publication n'écrit pas "
          "{event}/1event.json, que /getevent envoie aux téléphones : ils n'auront pas les départages; pour ce "
          "dossier, event_local: \"{root}\" et event_id: \"event\""},
         {}},
        // The publication that leads to the served folder: nothing to tell.
        {"PublicationHere",
         [](Venue& v) {
             publication(v, "  auto_publish: 1\n  event_id: \"event\"\n  event_local: \"" + v.root().string() + "\"\n");
         },
         Outcome::serves, {}, {PageCheck{"GET", "/getevent", "", "\"Ord\""}}, {}, {}, "{event}/1event.json"},
        {"SettingsReadableByAll",
         [](Venue& v) {
             fs::permissions(v.config(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read,
                             fs::perm_options::replace);
         },
         Outcome::serves,
         {"{event}/config.ini est lisible par d'autres utilisateurs : chmod 600 {event}/config.ini"},
         {}},
        {"ShortSigningKey", [](Venue& v) { set_config_line(v, "my_secret", "my_secret = abc"); }, Outcome::serves,
         {std::string("[param] my_secret de {event}/config.ini est trop court (3 caractères, 17 au moins)") + kKeyFix},
         {PageCheck{"POST", "/login", login_form(), kNoLogins},
          PageCheck{"GET", "/page/home", "", "", 302, "Cookie: zjeton=" + forged_token("abc") + "\r\n"}}},
        {"NoSigningKey", [](Venue& v) { set_config_line(v, "my_secret", ""); }, Outcome::serves,
         {std::string("[param] my_secret de {event}/config.ini manque") + kKeyFix},
         {PageCheck{"GET", "/login", "", kNoLogins}, PageCheck{"POST", "/login", login_form(), kNoLogins},
          PageCheck{"GET", "/page/home", "", "", 302, "Cookie: zjeton=" + forged_token("") + "\r\n"}}},
        // The README's placeholder, left as it is: a key anyone who read the README holds.
        {"PlaceholderSigningKey",
         [](Venue& v) { set_config_line(v, "my_secret", "my_secret = <your 17 characters>"); }, Outcome::serves,
         {std::string("[param] my_secret de {event}/config.ini contient autre chose que des lettres, des chiffres et "
                      "des tirets") +
          kKeyFix},
         {PageCheck{"POST", "/login", login_form(), kNoLogins},
          PageCheck{"GET", "/page/home", "", "", 302,
                    "Cookie: zjeton=" + forged_token("<your 17 characters>") + "\r\n"},
          PageCheck{"GET", "/get_olist/", "", "[]", 200,
                    "Cookie: zjeton=" + forged_token("<your 17 characters>") + "\r\n"},
          PageCheck{"GET", "/mod/ronde.page", "", "<html"}}},
        {"PlaceholderPassword",
         [](Venue& v) { set_config_line(v, kUser, std::string(kUser) + " = <a long password>"); }, Outcome::serves,
         {"[users] arbitre de {event}/config.ini : mot de passe vide ou encore entre < et > : arbitre ne peut pas se "
          "connecter; écrivez-y son mot de passe"},
         {PageCheck{"POST", "/login", "username=arbitre&password=%3Ca+long+password%3E", "auth NOK"}}},
        {"EmptyPassword", [](Venue& v) { set_config_line(v, kUser, std::string(kUser) + " = "); }, Outcome::serves,
         {"[users] arbitre de {event}/config.ini : mot de passe vide ou encore entre < et > : arbitre ne peut pas se "
          "connecter; écrivez-y son mot de passe"},
         {PageCheck{"POST", "/login", "username=arbitre&password=", "auth NOK"}}},
        {"SessionsFolderMissing",
         [](Venue& v) { v.app_lines = "sessions_dir = " + (v.root() / "nowhere" / "sessions").string() + "\n"; },
         Outcome::serves,
         {"[general] sessions_dir = {root}/nowhere/sessions de {inst}/app.ini : dossier absent ou refusé : connexions "
          "et déconnexions en mémoire seulement; créez-le ou nommez-en un autre"},
         {PageCheck{"POST", "/login", login_form(), "", 302}}},
        // An installation the operator may not write (root's): the sessions go beside the log.
        {"InstallationNotWritable",
         [](Venue& v) {
             fs::permissions(v.inst(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                             fs::perm_options::replace);
             v.as_operator = true;
         },
         Outcome::serves,
         {},
         {PageCheck{"POST", "/login", login_form(), "", 302}},
         {"sessions : {root}/data/mirvane-sessions"}},
        {"PublicAddressWithoutPort",
         [](Venue& v) { std::ofstream(v.config(), std::ios::app) << "\n[velsite]\nurl = http://192.168.1.20/\n"; },
         Outcome::serves,
         {"[velsite] url http://192.168.1.20/ envoie les téléphones sur le port 80 (aucun port écrit), mais le "
          "serveur écoute sur le port {port}"},
         {}},
        {"PublicAddressWithAnotherPort",
         [](Venue& v) { std::ofstream(v.config(), std::ios::app) << "\n[velsite]\nurl = http://192.168.1.20:8081\n"; },
         Outcome::serves,
         {"[velsite] url http://192.168.1.20:8081 envoie les téléphones sur le port 8081, mais le serveur écoute "
          "sur le port {port}"},
         {}},
        {"StartedFromAnotherFolder",
         [](Venue& v) {
             v.folder = v.root() / "ailleurs";
             fs::create_directories(v.folder);
             v.args = {(v.event() / "event.yaml").string()};
         },
         Outcome::serves,
         {"aucun config.ini dans {start} : lancez mirvane depuis le dossier de l'événement et de son config.ini",
          "le config.ini de l'événement ({event}/config.ini) n'est pas lu : lancez mirvane depuis {event}"},
         {}},
        // Publishing into the event's folder, started from another: the fix is to start from
        // the event's folder, never to publish into the other one, and what follows from it is
        // not told again.
        {"StartedFromAnotherFolderPublishing",
         [](Venue& v) {
             v.folder = v.root() / "ailleurs";
             fs::create_directories(v.folder);
             v.args = {(v.event() / "event.yaml").string()};
             publication(v, "  auto_publish: 60\n  event_id: \"event\"\n  event_local: \"" + v.root().string() + "\"\n");
         },
         Outcome::serves,
         {"aucun config.ini dans {start} : lancez mirvane depuis le dossier de l'événement et de son config.ini",
          "le config.ini de l'événement ({event}/config.ini) n'est pas lu : lancez mirvane depuis {event}"},
         {},
         {},
         {"event_id: \"ailleurs\""}},
        // Logins: a slip never lets the open default in, and off is said.
        {"UseAuthMisspelt",
         [](Venue& v) {
             edit(v.event() / "event.yaml", "  use_auth: 1\n", "  use_auht: 1\n");
             set_config_line(v, "use_auth", "use_auth = 0");
         },
         Outcome::serves,
         {"{event}/event.yaml, ligne 5 : `use_auht` : clé inconnue de la section event — voulez-vous dire `use_auth` ? Les connexions arbitre restent demandées tant que ce n'est pas corrigé."},
         {PageCheck{"GET", "/page/pointage", "", "", 302}, PageCheck{"GET", "/test", "", "", 302}},
         {}, {}, "", anonymous_entry_is_not_written},
        {"EventSectionMisspelt",
         [](Venue& v) {
             edit(v.event() / "event.yaml", "event:\n  name:", "evnet:\n  name:");
             set_config_line(v, "use_auth", "use_auth = 0");
         },
         Outcome::serves,
         {"{event}/event.yaml, ligne 1 : `evnet` : section inconnue, ses clés ne sont pas lues — voulez-vous dire "
          "`event` ? Les connexions arbitre restent demandées tant que ce n'est pas corrigé."},
         {PageCheck{"GET", "/page/pointage", "", "", 302}},
         {}, {}, "", anonymous_entry_is_not_written},
        {"LoginsOff", [](Venue& v) { edit(v.event() / "event.yaml", "  use_auth: 1\n", "  use_auth: 0\n"); },
         Outcome::serves,
         {"use_auth: 0 de {event}/event.yaml : tout appareil du réseau peut saisir des résultats et pointer des "
          "joueurs, sans connexion; use_auth: 1 le ferme"},
         {}},
        {"LoginsNotSet",
         [](Venue& v) {
             edit(v.event() / "event.yaml", "  use_auth: 1\n", "");
             set_config_line(v, "use_auth", "");
         },
         Outcome::serves,
         {"use_auth n'est écrit ni dans {event}/event.yaml ni dans les réglages : tout appareil du réseau peut saisir "
          "des résultats et pointer des joueurs, sans connexion; use_auth: 1 dans la section event le ferme"},
         {}},
        // Keys and sections nobody reads.
        {"UsersSectionMisspelt", [](Venue& v) { edit(v.config(), "[users]\n", "[user]\n"); }, Outcome::serves,
         {"{event}/config.ini, ligne 11 : [user] : section inconnue, ses clés ne sont pas lues — voulez-vous dire "
          "[users] ?"},
         {PageCheck{"POST", "/login", login_form(), "auth NOK"}}},
        {"PublicationKeyMisspelt",
         [](Venue& v) { edit(v.event() / "event.yaml", "  auto_publish: 0\n", "  auto_publsh: 60\n"); },
         Outcome::serves,
         {"{event}/event.yaml, ligne 4 : `auto_publsh` : clé inconnue de la section event — voulez-vous dire "
          "`auto_publish` ?"},
         {}},
        {"PublicReadMisspelt",
         [](Venue& v) { edit(v.event() / "event.yaml", "  use_auth: 1\n", "  use_auth: 1\n  public_reed: 1\n"); },
         Outcome::serves,
         {"{event}/event.yaml, ligne 6 : `public_reed` : clé inconnue de la section event — voulez-vous dire "
          "`public_read` ?"},
         {PageCheck{"GET", "/page/home", "", "", 302}}},
        {"PublicationFolderKeyMisspelt",
         [](Venue& v) {
             publication(v, "  auto_publish: 60\n  event_id: \"event\"\n  event_locale: \"" + v.root().string() + "\"\n");
         },
         Outcome::serves,
         {"{event}/event.yaml, ligne 6 : `event_locale` : clé inconnue de la section event — voulez-vous dire "
          "`event_local` ?",
          "auto_publish sans event_local dans {event}/event.yaml : la publication n'écrit pas {event}/1event.json, que "
          "/getevent envoie aux téléphones : ils n'auront pas les départages; pour ce dossier, event_local: \"{root}\" "
          "et event_id: \"event\""},
         {}},
        // The check-in file of the whole event.
        {"CheckinFileCopiedFromTheReadme",
         [](Venue& v) { set_config_line(v, "dbtype", "dbtype = mdb\nmdb = /srv/open2025/open.zedu"); },
         Outcome::serves,
         {"[pointage] mdb = /srv/open2025/open.zedu de {event}/config.ini : /srv/open2025/open.zedu introuvable : la "
          "liste de pointage de tout l'événement et les pages /mod/zedu.* échouent; nommez un fichier de ce dossier"},
         {}},
        {"CheckinAbbreviationMissing", [](Venue& v) { set_config_line(v, "abville", ""); }, Outcome::serves,
         {"[Event] abville manque dans {event}/config.ini : le fichier de pointage serait {event}/cumulatif-.zedu.db, "
          "introuvable : la liste de pointage de tout l'événement et les pages /mod/zedu.* échouent; écrivez abville, "
          "ou [pointage] db"},
         {}},
        // Tournament lines as a whole: the first line serves, the repeat is said.
        {"OneIdentifierOnTwoFiles",
         [](Venue& v) { edit(v.event() / "event.yaml", "  - FERME;ferme.zedu;", "  - OPEN;ferme.zedu;"); },
         Outcome::serves,
         {"les lignes 1 et 3 de tournois de {event}/event.yaml donnent le même identifiant OPEN ({event}/open.zedu et "
          "{event}/ferme.zedu) : la ligne 3 ne donne aucun tournoi, la ligne 1 est servie; donnez à chaque tournoi son "
          "identifiant"},
         {}, {}, {}, "", [](Venue& v) { entry_goes_to_the_first_lines_file(v, "ferme.zedu"); }},
        {"TwoIdentifiersOnOneFile",
         [](Venue& v) { edit(v.event() / "event.yaml", "  - FERME;ferme.zedu;", "  - FERME;open.zedu;"); },
         Outcome::serves,
         {"les lignes 1 et 3 de tournois de {event}/event.yaml nomment le même fichier d'appariements {event}/open.zedu "
          "(OPEN et FERME) : la ligne 3 ne donne aucun tournoi, la ligne 1 est servie : ses saisies iraient dans le "
          "fichier d'un autre tournoi; un fichier par tournoi"},
         {},
         {},
         {},
         "",
         [](Venue& v) {
             const mv::Value feed = mv::Value::parse(
                 mvtest::http_request(static_cast<unsigned short>(v.port()), "GET", "/mod/ronde.tbl/FERME/0").body,
                 nullptr, false);
             ASSERT_FALSE(feed.is_discarded());
             EXPECT_TRUE(!feed.contains("data") || feed["data"].empty()) << feed.dump();
         }},
        {"OneLineTwice",
         [](Venue& v) {
             edit_line(v.event() / "event.yaml", "  - OPEN;open.zedu;", [](std::string line) { return line + "\n" + line; });
         },
         Outcome::serves,
         {"les lignes 1 et 2 de tournois de {event}/event.yaml sont la même ligne (OPEN;open.zedu;"},
         {}},
        // Text from a Windows editor.
        {"SettingsInLatin1", latin1_password, Outcome::serves,
         {"{event}/config.ini, ligne 12, colonne 24 : pas en UTF-8 — lu comme du Latin-1 (Windows-1252); "
          "enregistrez-le en UTF-8"},
         {PageCheck{"POST", "/login", std::string("username=") + kUser + "&password=Mot-de-passe-%C3%A9", "", 302}}},
        {"EventFileInLatin1",
         [](Venue& v) { edit(v.event() / "event.yaml", "Festival de démonstration", "Festival de d\xE9monstration"); },
         Outcome::serves,
         {"{event}/event.yaml, ligne 2, colonne 23 : pas en UTF-8 — lu comme du Latin-1 (Windows-1252); "
          "enregistrez-le en UTF-8"},
         {}},
        {"EventFileWithATab", [](Venue& v) { edit(v.event() / "event.yaml", "\n  auto_save", "\n\tauto_save"); },
         Outcome::serves,
         {"le fichier d'événement {event}/event.yaml ne se lit pas : ligne 3, colonne 1 : une tabulation; YAML ne se "
          "décale qu'avec des espaces : aucun tournoi n'est servi"},
         {},
         {},
         {"ne liste aucun tournoi"}},
        // The address the phones are given.
        {"PublicAddressOfTheDeviceItself",
         [](Venue& v) { std::ofstream(v.config(), std::ios::app) << "\n[velsite]\nurl = http://localhost:8080/\n"; },
         Outcome::serves,
         {"[velsite] url http://localhost:8080/ mène chaque téléphone à lui-même (localhost est l'appareil qui "
          "l'ouvre), pas à ce serveur; "},
         {}},
        {"PublicAddressOfTheLoopback",
         [](Venue& v) { std::ofstream(v.config(), std::ios::app) << "\n[velsite]\nurl = http://127.0.0.1/\n"; },
         Outcome::serves,
         {"[velsite] url http://127.0.0.1/ mène chaque téléphone à lui-même (127.0.0.1 est l'appareil qui l'ouvre), pas "
          "à ce serveur; "},
         {}},
        {"PublicAddressInHttps",
         [](Venue& v) { std::ofstream(v.config(), std::ios::app) << "\n[velsite]\nurl = https://192.168.1.20/\n"; },
         Outcome::serves,
         {"[velsite] url https://192.168.1.20/ demande https, mais le serveur ne parle que http aux téléphones; "},
         {}},
        {"PublicAddressWithoutScheme",
         [](Venue& v) { std::ofstream(v.config(), std::ios::app) << "\n[velsite]\nurl = 192.168.1.20:8080\n"; },
         Outcome::serves,
         {"[velsite] url 192.168.1.20:8080 n'a pas de http:// devant : un téléphone ne suit pas ce lien; "},
         {}},
        {"PublicAddressEmpty", [](Venue& v) { std::ofstream(v.config(), std::ios::app) << "\n[velsite]\nurl =\n"; },
         Outcome::serves,
         {"[velsite] url de {event}/config.ini est vide : la page d'accueil donne aux téléphones une adresse sans le "
          "port {port}; "},
         {}},
        {"WrongDriverName", [](Venue& v) { edit(v.config(), "odbc = SQLite3\n", "odbc = SQLite3x\n"); }, Outcome::stops,
         {"pilote ODBC \"SQLite3x\" absent de cette machine; nommé par [general] odbc de {event}/config.ini"},
         {}},
    };
    return table;
}

class OperatorMistake : public testing::TestWithParam<Mistake> {};

TEST_P(OperatorMistake, IsToldWhereTheOperatorLooks) {
    const Mistake& mistake = GetParam();
    ASSERT_TRUE(fs::exists(demo_event() / "event.yaml"));
    Venue venue;
    mistake.make(venue);
    if (HasFatalFailure()) return;
    std::string why;
    ASSERT_TRUE(venue.serve(why)) << why;

    if (mistake.outcome == Outcome::first_read || mistake.outcome == Outcome::stops) {
        ask_for_the_tournament(venue);
        if (mistake.outcome == Outcome::first_read) ask_for_the_tournament(venue);
    }
    if (mistake.outcome == Outcome::stops) {
        EXPECT_EQ(venue.ended(), 0) << venue.log();
    }
    const auto once_in = [&](const std::string& where, const std::function<std::string()>& text,
                             const std::string& pattern) {
        const std::string line = filled(pattern, venue);
        EXPECT_TRUE(eventually([&] { return !lines_starting(text(), line).empty(); }, 60s))
            << "no line \"" << line << "\" in the " << where << ":\n"
            << text();
        // Once, however often the file is asked for.
        EXPECT_EQ(lines_starting(text(), line).size(), 1u) << where << ":\n" << text();
    };
    const auto log = [&] { return venue.log(); };
    const auto terminal = [&] { return venue.terminal(); };
    if (!mistake.made.empty()) {
        const fs::path made = filled(mistake.made, venue);
        EXPECT_TRUE(eventually([&] { return fs::exists(made); }, 120s)) << made << " never made:\n" << venue.log();
    }
    for (const std::string& pattern : mistake.lines) {
        once_in("log", log, pattern);
        if (mistake.outcome != Outcome::first_read) once_in("terminal", terminal, pattern);
    }
    for (const std::string& pattern : mistake.log_only) once_in("log", log, pattern);
    // The start report first, then the mistake's lines and nothing else.
    EXPECT_GT(report_length(text_lines(venue.terminal())), 0u) << venue.terminal();
    for (const std::string& line : said(venue.terminal())) {
        const bool expected = std::any_of(mistake.lines.begin(), mistake.lines.end(), [&](const std::string& pattern) {
            return line.rfind(filled(pattern, venue), 0) == 0;
        });
        EXPECT_TRUE(expected) << "the terminal says more: " << line << "\n" << venue.terminal();
    }
    for (const std::string& text : mistake.absent) {
        EXPECT_EQ(venue.terminal().find(text), std::string::npos) << venue.terminal();
        EXPECT_EQ(venue.log().find(text), std::string::npos) << venue.log();
    }
    for (const PageCheck& page : mistake.pages) {
        const auto answer = mvtest::http_request(
            static_cast<unsigned short>(venue.port()), page.method, page.target,
            page.headers + (page.body.empty() ? "" : "Content-Type: application/x-www-form-urlencoded\r\n"), page.body);
        EXPECT_EQ(answer.status, page.status) << page.method << " " << page.target << " " << answer.body;
        EXPECT_NE(answer.body.find(page.expected), std::string::npos) << page.method << " " << answer.body;
    }
    if (mistake.check) mistake.check(venue);
    if (mistake.outcome != Outcome::stops) {
        EXPECT_EQ(venue.stop(), 0) << venue.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OperatorMistake, testing::ValuesIn(mistakes()),
                         [](const testing::TestParamInfo<Mistake>& info) { return info.param.name; });

// Every start opens the terminal with its report: the address the phones use, logins and
// reading, each tournament with its file and the round its pairing file shows, where the
// publications and the backups go, the zone of the stamps. Nothing else is said.
TEST(OperatorStart, TheStartReportOpensTheTerminal) {
    Venue venue;
    publication(venue, "  auto_publish: 60\n  event_id: \"event\"\n  event_local: \"" + venue.root().string() + "\"\n");
    edit(venue.event() / "event.yaml", "  auto_save: 0\n", "  auto_save: 600\n");
    venue.extra_env = {{"TZ", "America/Sao_Paulo"}};
    std::string why;
    ASSERT_TRUE(venue.serve(why)) << why;
    const auto round = [&](const char* file) {
        const fs::path path = venue.event() / file;
        const auto active = mvtest::sqlite_texts(path, "select Valeur from info where Variable = 'RondeActive'");
        const auto rounds = mvtest::sqlite_texts(path, "select Valeur from info where Variable = 'NbrRondes'");
        return "ronde " + active.at(0) + " sur " + rounds.at(0);
    };
    const std::string event = venue.event().string();
    const std::vector<std::string> expected = {
        "mirvane " + std::string(mv::VERSION) + " (pid " + std::to_string(venue.pid()) +
            ") : Festival de démonstration — " + event + "/event.yaml",
        "  téléphones  : http://192.168.1.20:" + std::to_string(venue.port()) + "/",
        "  connexions  : demandées (use_auth 1 de " + event + "/event.yaml); lecture avec connexion",
        "  tournoi OPEN : " + event + "/open.zedu, " + round("open.zedu"),
        "  tournoi Accession : " + event + "/accession.zedu, " + round("accession.zedu"),
        "  tournoi FERME : " + event + "/ferme.zedu, " + round("ferme.zedu"),
        "  publication : toutes les 60 s : " + event + "/out/, " + event + "/1event.json",
        "  sauvegardes : toutes les 600 s : " + event + "/auto_save/",
        "  heures      : America/Sao_Paulo (-03, UTC-03:00)",
    };
    const auto lines = text_lines(venue.terminal());
    EXPECT_EQ(report_length(lines), expected.size()) << venue.terminal();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::min(lines.size(), expected.size())),
              expected);
    EXPECT_EQ(said(venue.terminal()), std::vector<std::string>{}) << venue.terminal();
    // The same lines in the log, in the same order.
    const std::string log = venue.log();
    std::size_t at = 0;
    for (const std::string& line : expected) {
        at = log.find(line + "\n", at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(venue.stop(), 0) << venue.log();
}

// An operator's account that may write neither the data folder nor the installation: the
// server serves, its console on the terminal, and each folder it could not make is one line
// naming what moves it.
TEST(OperatorFolders, AFolderTheServerCannotMakeIsOneLineNamingItsSetting) {
    if (!privileged()) GTEST_SKIP() << "needs root to start the server as an operator's account";
    Venue venue;
    const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::create_directories(venue.root() / "data");
    fs::permissions(venue.root() / "data", read_only, fs::perm_options::replace);
    fs::permissions(venue.inst(), read_only, fs::perm_options::replace);
    venue.as_operator = true;
    std::string why;
    ASSERT_TRUE(venue.serve(why)) << why;
    const std::string data = (venue.root() / "data").string();
    const std::vector<std::string> starts = {
        "mirvane: pas de journal de console (",
        "aucun dossier des sessions n'a pu être créé (" + (venue.inst() / "tmp").string() + ": pas le droit d'écrire; "};
    for (const std::string& line : starts) {
        const auto found = lines_starting(venue.terminal(), line);
        ASSERT_EQ(found.size(), 1u) << venue.terminal();
        if (line.starts_with("mirvane:")) {
            EXPECT_NE(found[0].find(data + "/orvanta"), std::string::npos) << found[0];
            EXPECT_NE(found[0].find("XDG_DATA_HOME nomme le dossier de données à utiliser"), std::string::npos) << found[0];
        } else {
            // Beside the data folder, which cannot be made either.
            EXPECT_NE(found[0].find(data + "/orvanta"), std::string::npos) << found[0];
            EXPECT_NE(found[0].find("[general] sessions_dir de " + (venue.inst() / "app.ini").string()), std::string::npos)
                << found[0];
        }
    }
    // Sessions in memory: a login still serves.
    const auto login = mvtest::http_request(static_cast<unsigned short>(venue.port()), "POST", "/login",
                                            "Content-Type: application/x-www-form-urlencoded\r\n", login_form());
    EXPECT_EQ(login.status, 302) << login.body;
    EXPECT_EQ(venue.stop(), 0) << venue.terminal();
}

// A logout outlives the server: after a stop and a new start, the token it ended opens no
// page and writes nothing, while a login made after the start does.
TEST(OperatorLogout, TheTokenOfALogoutStaysRefusedAfterARestart) {
    Venue venue;
    std::string why;
    ASSERT_TRUE(venue.serve(why)) << why;
    const auto port = [&] { return static_cast<unsigned short>(venue.port()); };
    const auto login = [&] {
        const auto answer = mvtest::http_request(port(), "POST", "/login",
                                                 "Content-Type: application/x-www-form-urlencoded\r\n", login_form());
        const auto cookie = answer.set_cookie("zjeton");
        return cookie ? cookie->substr(0, cookie->find(';')) : std::string();
    };
    const auto page = [&](const std::string& cookie) {
        return mvtest::http_request(port(), "GET", "/page/home", "Cookie: " + cookie + "\r\n").status;
    };
    // A check-in of nobody: refused before it runs when the token is, else answered by the list.
    const auto check_in = [&](const std::string& cookie) {
        return mvtest::http_request(port(), "GET", "/jupdate/?Nom=X&Prenom=Y&get_ref=0&TrnID=OPEN&Pointe=true",
                                    "Cookie: " + cookie + "\r\nSec-Fetch-Site: same-origin\r\n")
            .status;
    };
    const std::string ended = login();
    ASSERT_NE(ended, "") << venue.log();
    ASSERT_EQ(page(ended), 200);
    ASSERT_EQ(mvtest::http_request(port(), "GET", "/logout", "Cookie: " + ended + "\r\n").status, 302);
    EXPECT_EQ(page(ended), 302);
    ASSERT_EQ(venue.stop(), 0) << venue.log();

    ASSERT_TRUE(venue.serve(why)) << why;
    EXPECT_EQ(page(ended), 302) << "the logout came back with the restart";
    EXPECT_EQ(check_in(ended), 302);
    const std::string fresh = login();
    EXPECT_EQ(page(fresh), 200);
    EXPECT_EQ(check_in(fresh), 200);
    EXPECT_EQ(venue.stop(), 0) << venue.log();
}

// The default port without the right to it: the server ends, and says what to set instead,
// in words and without where in a library the refusal was raised.
TEST(OperatorPort, APortNeedingRootEndsTheStartWithWhatToSet) {
    std::ifstream start_file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int first_free = 1024;
    start_file >> first_free;
    if (first_free <= 80) GTEST_SKIP() << "every port is open to every account on this machine";
    Venue venue;
    std::ofstream(venue.inst() / "app.ini", std::ios::trunc) << "[general]\n";
    venue.as_operator = true;
    EXPECT_EQ(venue.run_to_end(), 1) << venue.terminal();
    const std::string line =
        "le serveur ne peut pas écouter sur le port 80 (Permission denied) : un port sous 1024 demande les droits "
        "root; mettez un port au-dessus de 1023 dans [general] port de app.ini, et le même port dans [velsite] url";
    // That line alone: before the start report, which a start that cannot serve never reaches.
    EXPECT_EQ(venue.terminal(), line + "\n");
    EXPECT_EQ(lines_starting(venue.log(), line).size(), 1u) << venue.log();
    for (const char* trace : {"[system:", ".hpp", "function '"}) {
        EXPECT_EQ(venue.terminal().find(trace), std::string::npos) << venue.terminal();
        EXPECT_EQ(venue.log().find(trace), std::string::npos) << venue.log();
    }
}

// A port outside 1-65535 in app.ini is refused at the start, where the system would take it
// modulo 65536 or pick one: one line names the setting, its file and the range, and the
// server ends without listening.
TEST(OperatorPort, APortOutsideTheRangeEndsTheStartWithOneLine) {
    for (const char* port : {"99999", "0", "65536", "-1", "80 80"}) {
        SCOPED_TRACE(port);
        Venue venue;
        std::ofstream(venue.inst() / "app.ini", std::ios::trunc) << "[general]\nport = " << port << "\n";
        EXPECT_EQ(venue.run_to_end(), 1) << venue.terminal();
        const std::string line = "[general] port = " + std::string(port) + " de " + (venue.inst() / "app.ini").string() +
                                 " : un port va de 1 à 65535; rien n'écoute, corrigez-le";
        EXPECT_EQ(venue.terminal(), line + "\n");
        EXPECT_EQ(lines_starting(venue.log(), line).size(), 1u) << venue.log();
        EXPECT_EQ(venue.log().find("serveur web OK"), std::string::npos) << venue.log();
    }
}

// A port another program listens on: one line, first, naming the port and that program; the
// server ends without serving.
TEST(OperatorPort, ABusyPortIsOneLineNamingTheProgramThatHoldsIt) {
    Venue venue;
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    std::ofstream(venue.inst() / "app.ini", std::ios::trunc) << "[general]\nport = " << port << "\n";
    EXPECT_EQ(venue.run_to_end(), 1) << venue.terminal();
    ::close(holder);
    std::string program;
    std::getline(std::ifstream("/proc/self/comm"), program);
    const std::string line = "le serveur ne peut pas écouter sur le port " + std::to_string(port) +
                             " (Address already in use) : " + program + " (pid " + std::to_string(::getpid()) +
                             ") l'occupe; arrêtez-le ou choisissez un autre port dans [general] port de app.ini, et le "
                             "même port dans [velsite] url";
    EXPECT_EQ(venue.terminal(), line + "\n");
    EXPECT_EQ(lines_starting(venue.log(), line).size(), 1u) << venue.log();
    EXPECT_EQ(venue.log().find("serveur web OK"), std::string::npos) << venue.log();
}

TEST(OperatorPort, TheListenFailureLineNamesTheReasonAndTheFix) {
    using boost::system::error_code;
    using boost::system::system_category;
    // A port bound but listened on by nobody: no program to name.
    const mvtest::RefusingPort refusing;
    const std::string port = std::to_string(refusing.port());
    struct Case {
        int error;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {EACCES,
         "le serveur ne peut pas écouter sur le port " + port + " (Permission denied) : un port sous 1024 demande les "
         "droits root; mettez un port au-dessus de 1023 dans [general] port de app.ini, et le même port dans [velsite] "
         "url"},
        {EADDRINUSE,
         "le serveur ne peut pas écouter sur le port " + port + " (Address already in use) : un autre programme "
         "l'occupe; arrêtez-le ou choisissez un autre port dans [general] port de app.ini, et le même port dans "
         "[velsite] url"},
        {EADDRNOTAVAIL, "le serveur ne peut pas écouter sur le port " + port + " (Cannot assign requested address)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mv::listen_failure_line(refusing.port(), error_code(c.error, system_category())), c.expected)
            << c.error;
}

// Why a public address would not bring a phone here, the server listening on 8080.
TEST(OperatorAddress, APublicAddressThePhonesCannotFollowIsTold) {
    struct Case {
        std::string url;
        std::optional<std::string> fault;
    };
    const std::vector<Case> cases = {
        {"http://192.168.1.20:8080/", std::nullopt},
        {"HTTP://salle.local:8080", std::nullopt},
        {"http://[fe80::1]:8080/", std::nullopt},
        {"http://192.168.1.20/", "envoie les téléphones sur le port 80 (aucun port écrit), mais le serveur écoute sur "
                                 "le port 8080"},
        {"192.168.1.20:8080", "n'a pas de http:// devant : un téléphone ne suit pas ce lien"},
        {"https://192.168.1.20:8080/", "demande https, mais le serveur ne parle que http aux téléphones"},
        {"http://localhost:8080/",
         "mène chaque téléphone à lui-même (localhost est l'appareil qui l'ouvre), pas à ce serveur"},
        {"http://127.0.1.1:8080/",
         "mène chaque téléphone à lui-même (127.0.1.1 est l'appareil qui l'ouvre), pas à ce serveur"},
        {"http://user@[::1]:8080/", "mène chaque téléphone à lui-même (::1 est l'appareil qui l'ouvre), pas à ce serveur"},
        {"ftp://salle.local:8080/", "n'est pas une adresse http://machine:8080"},
    };
    for (const Case& c : cases) EXPECT_EQ(mv::public_address_fault(c.url, 8080), c.fault) << c.url;
}

TEST(OperatorAddress, ThePortAPublicAddressSendsPhonesTo) {
    struct Case {
        std::string url;
        std::optional<mv::AddressPort> expected;
    };
    const std::vector<Case> cases = {
        {"http://192.168.1.20", mv::AddressPort{80, false}},
        {"http://192.168.1.20/", mv::AddressPort{80, false}},
        {"https://tournoi.example.org/page/home", mv::AddressPort{443, false}},
        {"HTTP://192.168.1.20:8080/page/home?x=1", mv::AddressPort{8080, true}},
        {"192.168.1.20:8080", mv::AddressPort{8080, true}},
        {"  http://salle.local:8000  ", mv::AddressPort{8000, true}},
        {"http://[fe80::1]/", mv::AddressPort{80, false}},
        {"http://[fe80::1]:8080/", mv::AddressPort{8080, true}},
        {"http://user@salle.local:9000/", mv::AddressPort{9000, true}},
        {"ftp://salle.local:8080/", std::nullopt},
        {"http://salle.local:port/", std::nullopt},
        {"http://salle.local:70000/", std::nullopt},
        {"http://:8080/", std::nullopt},
        {"http:///page", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(mv::address_port(c.url), c.expected) << c.url;
}

}  // namespace
