// The operator's set-up as the server finds it at start: first the start report (where the
// phones go, logins, the tournaments, publication, backups, the stamps' zone), then one line
// for each mistake of the settings files, the event file and the public address, each also
// on the terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "eventdb/eventfile.h"
#include "eventdb/loginswitch.h"
#include "eventdb/pairingfile.h"
#include "eventdb/sqlgate.h"
#include "eventdb/tourneyfiles.h"
#include "foundation/console.h"
#include "foundation/corelib.h"
#include "foundation/filekit.h"
#include "foundation/outtext.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"
#include "foundation/threadkit.h"
#include "portal/loginpages.h"
#include "portal/portalsite.h"
#include "web/webauth.h"
#include "web/windowlabel.h"

namespace fs = std::filesystem;

namespace mv {
namespace {

// Asks the file system whether both paths lead to the same folder, so a symlink or a differently
// spelled path still matches. The error_code form does not throw on a file system error: a path
// that cannot be resolved makes the answer false, and the caller treats the two folders as
// different.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// The event's own config.ini when the server was started from another folder: its settings
// are not the ones read.
std::optional<fs::path> unread_event_settings(const fs::path& config_ini) {
    // A missing, non-text or empty folder leaves nothing to compare, so the answer is nullopt, the
    // same as when the right config.ini was read.
    const Value dir = event_param("sys", "dir", Value());
    if (!dir.is_string() || dir.get<std::string>().empty()) return std::nullopt;
    const fs::path event_dir = fs::absolute(dir.get<std::string>());
    std::error_code ec;
    // Two cases end here: the server was started in the event's own folder, or the event folder
    // holds no config.ini that could have been overlooked. A failed exists() also counts as no
    // file, so the operator is not sent to a file that may not be there.
    if (same_folder(event_dir, config_ini.parent_path()) || !fs::exists(event_dir / "config.ini", ec))
        return std::nullopt;
    return event_dir / "config.ini";
}

// Tells which config.ini is in use, or that there is none. The last test runs in both cases, since
// an event folder elsewhere may hold a config.ini whether or not one was found here.
void check_config_ini(const fs::path& config_ini) {
    struct stat st {};
    const fs::path start = config_ini.parent_path();
    if (::stat(config_ini.c_str(), &st) != 0) {
        console_alert_line("aucun config.ini dans " + start.string() +
                           " : lancez mirvane depuis le dossier de l'événement et de son config.ini");
    } else {
        console_line("config.ini lu : " + config_ini.string());
        // The mask 077 keeps the group and other permission bits. Mode 0640 gives 040 and is
        // reported; mode 0600 gives 0 and stays silent. The file can hold my_secret and passwords,
        // hence the advice to use chmod 600.
        if ((st.st_mode & 077) != 0)
            console_alert_line(config_ini.string() +
                               " est lisible par d'autres utilisateurs : chmod 600 " + config_ini.string());
    }
    if (const auto unread = unread_event_settings(config_ini))
        console_alert_line("le config.ini de l'événement (" + unread->string() + ") n'est pas lu : lancez mirvane depuis " +
                           unread->parent_path().string());
}

// The settings file whose line gives the key; `config_ini` when none does.
std::string settings_file_of(std::string_view section, std::string_view key, const fs::path& config_ini) {
    // A key may come from a settings file other than config.ini, so the message must name the file
    // the operator has to edit. The path is made absolute against the current folder and
    // normalised, so that it can be used from any terminal.
    if (const Settings* settings = get_config())
        if (auto file = settings->source_of(section, key)) return fs::absolute(*file).lexically_normal().string();
    return config_ini.string();
}

// A key that is missing, short or anything but letters, digits and hyphens (the README's
// placeholder) signs nothing: every login and every token is refused.
void check_secret(const fs::path& config_ini) {
    // An absent key is read as an empty text and goes through the same test as a badly written
    // one. The fault text is set in the middle of the sentence below, after the file's name, so it
    // has to read as the rest of that sentence.
    const auto fault = signing_key_fault(getcfg("param", "my_secret", ""));
    if (!fault) return;
    console_alert_line("[param] my_secret de " + settings_file_of("param", "my_secret", config_ini) + " " + *fault +
                       " : aucune connexion arbitre n'est acceptée; une clé valable : " +
                       std::string(kMakeSigningKey));
}

// A password left empty or as the README's placeholder logs nobody in: each such user is
// named (never the password). A user of the settings whom the event file names is not
// looked up there.
void check_passwords(const fs::path& config_ini) {
    const auto refused = [](const std::string& where, const std::string& user) {
        console_alert_line(where + " : mot de passe vide ou encore entre < et > : " + audit_text(user) +
                           " ne peut pas se connecter; écrivez-y son mot de passe");
    };
    // The default is an empty object, so an event file without users skips the first loop and
    // leaves the settings' users to be judged on their own.
    const Value event_users = event_param("users", std::nullopt, Value::object());
    if (event_users.is_object()) {
        // A user whose value is "?" is passed over here, because the second loop then judges the
        // password given for that user in the settings. Values that are not text are passed over
        // too.
        for (auto it = event_users.begin(); it != event_users.end(); ++it)
            if (it.value().is_string() && it.value().get_ref<const std::string&>() != "?" &&
                loginpages::unusable_password(it.value().get_ref<const std::string&>()))
                refused("users: " + audit_text(it.key()) + " de " + get_loaded_event_filename(), it.key());
    }
    const Settings* settings = get_config();
    if (!settings || !settings->has_section("users")) return;
    Value users;
    try {
        users = settings->section_map("users");
    } catch (const std::exception&) {
        return;  // a value that cannot be read: said where it is read
    }
    // Goes through the settings' users and keeps those with an unusable password, then drops the
    // ones whose event entry takes precedence. The cheap password test comes first, so the event
    // lookup is done for bad passwords alone.
    for (auto it = users.begin(); it != users.end(); ++it) {
        if (!it.value().is_string() || !loginpages::unusable_password(it.value().get_ref<const std::string&>()))
            continue;
        // Absent from the event file is turned into a null value, which the next line can tell
        // apart from an entry. contains() has to come before the lookup because event_users is
        // const and cannot have a missing key added to it.
        const Value in_event = event_users.is_object() && event_users.contains(it.key()) ? event_users[it.key()] : Value();
        // The settings' password matters when the event has no entry for the user or has "?"
        // there. With any other entry, an empty password in the settings has no effect on the
        // login, and a warning would send the operator to the wrong file.
        if (!in_event.is_null() && !(in_event.is_string() && in_event.get_ref<const std::string&>() == "?")) continue;
        refused("[users] " + audit_text(it.key()) + " de " + settings_file_of("users", it.key(), config_ini), it.key());
    }
}

// ---- the address the phones are given ----

// "http://<address>[:port]/" for each address of this machine on the network.
std::vector<std::string> network_addresses(int port) {
    // Loopback addresses are left out because a phone that opens one reaches itself. An empty
    // result means the machine has no network address; working_address() and start_report() each
    // have their own wording for that.
    std::vector<std::string> found;
    for (const InterfaceAddress& a : local_ipv4_addresses())
        if (!a.loopback) found.push_back(portal_address(a.address, port));
    return found;
}

// The separator is added once some text is already there, so it never leads or trails: "a" and "b"
// with " ou " give "a ou b", one part is returned as it is, and no parts give an empty text.
std::string joined(const std::vector<std::string>& parts, std::string_view between) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : std::string(between)) + part;
    return text;
}

// What to write instead: the addresses that lead here.
std::string working_address(int port) {
    const auto addresses = network_addresses(port);
    if (addresses.empty())
        return "cette machine n'a pas d'adresse sur le réseau : branchez-la au réseau des téléphones";
    return "l'adresse qui mène ici : " + joined(addresses, " ou ");
}

void check_public_address(int port) {
    // Trimming first makes a value of blanks count as empty, and so take the branch for an unset
    // address rather than be reported as a malformed one.
    const std::string url(trim(getcfg("velsite", "url", "")));
    if (url.empty()) {
        // The home page then shows "http://" and this machine's address, without the port.
        const Settings* settings = get_config();
        // source_of() separates two situations that both read as empty: a line that is there
        // without a value, where the file can be named, and a key written nowhere.
        const auto file = settings ? settings->source_of("velsite", "url") : std::nullopt;
        // On port 80 an address without a port still leads here, so an empty url costs nothing and
        // no line is printed. On 8080, for example, the phones would be sent to port 80.
        if (port != 80)
            console_alert_line(
                (file ? "[velsite] url de " + fs::absolute(*file).lexically_normal().string() + " est vide"
                      : std::string("[velsite] url n'est écrit nulle part")) +
                " : la page d'accueil donne aux téléphones une adresse sans le port " + std::to_string(port) + "; " +
                working_address(port));
        return;
    }
    if (const auto fault = public_address_fault(url, port))
        console_alert_line("[velsite] url " + url + " " + *fault + "; " + working_address(port));
}

// ---- the event file ----

bool readable(const std::string& file) { return ::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) == 0; }

// The line for a tournament line that repeats an earlier one.
std::string repeat_line(const TournoiLineProblem& p, const std::string& file) {
    using Kind = TournoiLineProblem::Kind;
    // The earlier tournament is dereferenced without a test, so this function may be called only
    // for the kinds that repeat a line: same_line, same_identifier and same_file.
    // check_event_file() keeps to that in its switch.
    const tournoi_info& first = *p.earlier;
    const std::string lines = "les lignes " + std::to_string(first.ord) + " et " + std::to_string(p.pos) +
                              " de tournois de " + file;
    const std::string dropped = " : la ligne " + std::to_string(p.pos) + " ne donne aucun tournoi, la ligne " +
                                std::to_string(first.ord) + " est servie";
    switch (p.kind) {
    case Kind::same_line:
        return lines + " sont la même ligne (" + p.shown + ")" + dropped + "; effacez l'une des deux";
    case Kind::same_identifier:
        return lines + " donnent le même identifiant " + p.trn_id + " (" + first.db_name + " et " + p.path + ")" +
               dropped + "; donnez à chaque tournoi son identifiant";
    // Stands for same_file, the one repeating kind left. Two tournaments on one pairing file would
    // mix their results, which is why this message explains the danger as well as the dropped
    // line.
    default:
        return lines + " nomment le même fichier d'appariements " + p.path + " (" + first.trn_id + " et " + p.trn_id +
               ")" + dropped + " : ses saisies iraient dans le fichier d'un autre tournoi; un fichier par tournoi";
    }
}

// The event file as it loaded, each line of its tournament list that gives no tournament,
// and an event whose tournaments have no pairing file that can be read.
void check_event_file() {
    // A failed load ends the check, since there is no tournament list to look at. file_read
    // separates a file that was found but could not be understood from one that could not be
    // opened, because the operator's remedy differs.
    if (const auto failure = last_load_failure()) {
        if (failure->file_read)
            console_alert_line("le fichier d'événement " + failure->file + " ne se lit pas : " + failure->reason +
                               " : aucun tournoi n'est servi");
        else
            console_alert_line("aucun fichier d'événement " + failure->file + " (" + failure->reason +
                               ") : lancez mirvane depuis le dossier de l'événement, ou nommez son fichier");
        return;
    }
    const std::string file = get_loaded_event_filename();
    // An unclosed quote does not stop the load, so it is told before the line problems: the lines
    // it swallows can be the cause of the messages that follow.
    if (const auto quote = last_load_open_quote())
        console_alert_line("le fichier d'événement " + file + ", " + *quote +
                           " : un texte entre guillemets ne se ferme pas sur sa ligne : les lignes qui suivent, "
                           "jusqu'au guillemet suivant, sont lues comme ce texte");
    for (const EventSlip& slip : get_event_slips()) console_alert_line(slip.text);
    using Kind = TournoiLineProblem::Kind;
    const std::string example = "exemple : OPEN;open.zedu;12345;X;0";
    std::vector<std::string> unreadable;  // "<identifier> : <why>" of each tournament
    // Each problem gets its own line at once. Only missing_file also adds to `unreadable`, since
    // it is the one kind here that names a tournament whose pairing file cannot be found; the
    // other kinds describe lines to be corrected in the event file.
    for (const TournoiLineProblem& p : get_event_tournoi_problems()) {
        const std::string line = "la ligne " + std::to_string(p.pos) + " de tournois de " + file;
        const std::string none = " : elle ne donne aucun tournoi (" + (p.shown.empty() ? "" : p.shown + "; ") + example + ")";
        switch (p.kind) {
        case Kind::missing_file:
            console_alert_line("tournoi " + p.trn_id + " : fichier d'appariements introuvable : " + p.path + " (" +
                               line + " : " + p.shown + "); les téléphones ne voient pas ce tournoi");
            unreadable.push_back(p.trn_id + " : " + p.path + " introuvable");
            break;
        case Kind::not_text:
            console_alert_line(line + " n'est pas une ligne de texte" + none);
            break;
        case Kind::no_separator:
            console_alert_line(line + " ne se coupe pas en champs séparés par « ; »" + none);
            break;
        case Kind::too_few_fields:
            console_alert_line(line + " a " + std::to_string(p.fields) + " champs, il en faut 5" + none);
            break;
        case Kind::no_pairing_file:
            console_alert_line(line + " ne nomme aucun fichier .zedu en 2e ou 3e champ" + none);
            break;
        case Kind::same_line:
        case Kind::same_identifier:
        case Kind::same_file:
            console_alert_line(repeat_line(p, file));
            break;
        }
    }
    // Counts the lines as written in the event file, including those that give no tournament. With
    // three lines of which two are malformed, the closing message still speaks of 3, the number
    // the operator sees in the file.
    const Value lines = event_list("tournois");
    const std::size_t listed = lines.is_array() ? lines.size() : 0;
    if (listed == 0) {
        console_alert_line("l'événement " + file + " ne liste aucun tournoi (section tournois)");
        return;
    }
    bool any = false;
    // These are the tournaments that were accepted from the list. One readable pairing file is
    // enough to drop the closing message, but the loop goes on so that `unreadable` is complete if
    // none is found.
    for (const tournoi_info& t : get_event_list_tournoi()) {
        if (readable(t.db_name))
            any = true;
        else
            unreadable.push_back(t.trn_id + " : " + t.db_name + " illisible");
    }
    // With at least one tournament visible to the phones, the single lines above say enough. The
    // summary is for the case where the phones would see nothing at all.
    if (any) return;
    std::string which;
    for (const std::string& one : unreadable) which += (which.empty() ? "" : "; ") + one;
    console_alert_line("aucun des " + std::to_string(listed) + " tournois de " + file +
                       " n'a de fichier d'appariements lisible" + (which.empty() ? "" : " (" + which + ")") +
                       " : les téléphones n'en voient aucun");
}

// A period that cannot be read counts as 0: the worker it times never runs on its own.
void check_periods() {
    const std::string file = get_loaded_event_filename();
    const std::pair<const char*, const char*> periods[] = {
        {"auto_save", "pas de sauvegarde automatique"},
        {"auto_publish", "pas de publication automatique, ni de départages pour les téléphones"},
    };
    // Both keys are judged by the same two tests: -5 is reported as negative, and a value that
    // makes get_event_timeout() throw EventError as not a whole number. The second text of each
    // pair says what the operator loses. start_report() turns the same values into 0, so its lines
    // agree with these warnings.
    for (const auto& [key, instead] : periods) {
        std::string why;
        try {
            if (get_event_timeout(key) < 0) why = "est négatif";
        } catch (const EventError&) {
            why = "n'est pas un nombre entier de secondes";
        }
        if (why.empty()) continue;
        console_alert_line(std::string(key) + ": " + event_param_str("event", key) + " de " + file + " " + why + " : " +
                           instead + " (comme " + key + ": 0); écrivez par exemple " + key + ": 60");
    }
}

// ---- the settings ----

void check_settings_files(const fs::path& config_ini) {
    // Without loaded settings there is nothing to report here. The encoding remarks come before
    // the slips because accented text read in the wrong encoding may explain a slip. The pair in
    // latin1 is line, then column.
    const Settings* settings = get_config();
    if (!settings) return;
    for (const SettingsFileRead& f : settings->files_read())
        if (f.latin1)
            console_alert_line(f.file + ", ligne " + std::to_string(f.latin1->first) + ", colonne " +
                               std::to_string(f.latin1->second) +
                               " : pas en UTF-8 — lu comme du Latin-1 (Windows-1252); enregistrez-le en UTF-8");
    for (const SettingSlip& slip : settings_slips(*settings, config_ini)) console_alert_line(slip.text);
}

// Logins off: anyone on the network writes. Said at every start, with the key that closes it.
void check_logins(const LoginSwitch& logins) {
    if (logins.on) return;
    const std::string open = " : tout appareil du réseau peut saisir des résultats et pointer des joueurs, sans "
                             "connexion; ";
    // The alert has to name the place where use_auth was switched off, so the source picks the
    // wording. In each case the advice is to write use_auth: 1 in the event file, even if the 0
    // stands in the settings.
    switch (logins.from) {
    case LoginSwitch::From::event:
        console_alert_line("use_auth: " + event_param_str("event", "use_auth") + " de " + logins.where + open +
                           "use_auth: 1 le ferme");
        break;
    case LoginSwitch::From::settings:
        console_alert_line("[param] use_auth = " + getcfg("param", "use_auth", "0") + " de " + logins.where + open +
                           "use_auth: 1 dans la section event de " + get_loaded_event_filename() + " le ferme");
        break;
    default:
        console_alert_line("use_auth n'est écrit ni dans " + get_loaded_event_filename() +
                           " ni dans les réglages" + open + "use_auth: 1 dans la section event le ferme");
        break;
    }
}

// The check-in file of the event (the whole-event list, the reference pages /mod/zedu.*):
// named by [pointage] mdb (or db), else made of [Event] abville.
void check_checkin_file(const fs::path& config_ini) {
    const std::string dbtype = getcfg("pointage", "dbtype", "mdb");
    // Only the two file-based kinds can be looked up on disk; any other dbtype leaves nothing to
    // check here.
    if (dbtype != "mdb" && dbtype != "sqlite3") return;
    const std::string key = dbtype == "sqlite3" ? "db" : "mdb";
    const std::string named = getcfg("pointage", key, "");
    // The name comes from get_source_fname(), while `named` is kept apart to choose the message
    // below. For sqlite3 the extension is added here, so a source name "club" is looked for as
    // "club.db"; for mdb the name is used as returned.
    std::string file = get_source_fname(key);
    if (file.empty()) return;
    if (dbtype == "sqlite3") file += ".db";
    // The name is taken relative to ini_dir, not to the current folder. If `file` is already an
    // absolute path, the / operator of std::filesystem drops ini_dir and keeps `file`.
    const std::string path =
        fs::absolute(fs::path(getcfg(SYS_SECTION, "ini_dir", "")) / file).lexically_normal().string();
    std::error_code ec;
    // A folder with that name, or a path that cannot be examined, counts as not found, just like a
    // missing file.
    if (fs::is_regular_file(path, ec)) return;
    const std::string fails = " : la liste de pointage de tout l'événement et les pages /mod/zedu.* échouent";
    if (!named.empty()) {
        console_alert_line("[pointage] " + key + " = " + named + " de " + settings_file_of("pointage", key, config_ini) +
                           " : " + path + " introuvable" + fails + "; nommez un fichier de ce dossier");
    } else if (getcfg("pointage", "source", "0") == "0" && getcfg("Event", "abville", "").empty()) {
        console_alert_line("[Event] abville manque dans " + config_ini.string() + " : le fichier de pointage serait " +
                           path + ", introuvable" + fails + "; écrivez abville, ou [pointage] " + key);
    } else {
        console_alert_line("le fichier de pointage " + path + " est introuvable" + fails + "; nommez-le par [pointage] " +
                           key + " de " + config_ini.string());
    }
}

// ---- the start report ----

// The zone of the stamps of the logs and pages: its name when the system gives it, its
// abbreviation and its offset from UTC.
std::string time_zone_text() {
    // The abbreviation and offset come from the local time of this moment, so with summer time in
    // force they are the summer ones. The name is looked for apart, first in TZ and then in the
    // /etc/localtime link.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string name;
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        // A leading colon is part of the TZ syntax, not of the name: ":Europe/Paris" and
        // "Europe/Paris" both give "Europe/Paris".
        name = tz[0] == ':' ? tz + 1 : tz;
    } else {
        std::error_code ec;
        const fs::path zone = fs::read_symlink("/etc/localtime", ec);
        const std::string text = zone.string();
        // "zoneinfo/" is 9 characters long, so a link to /usr/share/zoneinfo/Europe/Paris leaves
        // "Europe/Paris". If /etc/localtime is a plain file, read_symlink fails, the name stays
        // empty and the abbreviation takes its place.
        if (const std::size_t at = text.find("zoneinfo/"); !ec && at != std::string::npos)
            name = text.substr(at + 9);
    }
    const long offset = local.tm_gmtoff;
    // An offset is less than a day.
    const int hours = static_cast<int>(std::labs(offset) / 3600 % 24);
    const int minutes = static_cast<int>(std::labs(offset) % 3600 / 60);
    char utc[16];
    std::snprintf(utc, sizeof utc, "UTC%c%02d:%02d", offset < 0 ? '-' : '+', hours, minutes);
    const std::string abbreviation = local.tm_zone ? local.tm_zone : "";
    if (name.empty()) return abbreviation + " (" + utc + ")";
    return name + " (" + (abbreviation.empty() ? "" : abbreviation + ", ") + utc + ")";
}

// "ronde N sur M" of the pairing file's header, read once at start; nothing when the file
// cannot be read (its own line says why).
std::string round_text(const std::string& file, bool driver_here) {
    // Without the ODBC driver, or without read access, the file is not opened at all and the
    // report shows "ronde ?" for it.
    if (!driver_here || !readable(file)) return "ronde ?";
    try {
        std::string active = "?";
        std::string rounds = "?";
        for (const auto& row : pairingfile::read_info(file)) {
            // A row needs a name and a value to be of use. A name that is not found keeps its "?",
            // so a header without RondeActive can read "ronde ? sur 9"; if a name occurs twice,
            // the later row counts.
            if (row.size() < 2) continue;
            const std::string name = value_text(row[0]);
            if (name == "RondeActive") active = value_text(row[1]);
            if (name == "NbrRondes") rounds = value_text(row[1]);
        }
        return "ronde " + active + " sur " + rounds;
    } catch (const std::exception&) {
        return "ronde ?";
    }
}

// A password with which the publisher uploads (not "X", not empty, not begun by "-" or "_").
bool uploads(const std::string& password) {
    return !password.empty() && password != "X" && password[0] != '-' && password[0] != '_';
}

// Builds the report as text and prints nothing itself; tell_start_report() sends the lines out.
// Bad settings do not stop it: they show up as their effective value, and the checks run
// afterwards by report_setup() explain what is wrong.
std::vector<std::string> start_report(const http::AppBase& app, const LoginSwitch& logins) {
    const int port = app.ctx.port;
    std::vector<std::string> lines;
    lines.push_back("mirvane " + std::string(VERSION) + " (pid " + std::to_string(::getpid()) +
                    ") : " + value_text(event_name()) + " — " + get_loaded_event_filename());

    const std::string url(trim(getcfg("velsite", "url", "")));
    // Uses the same test as check_public_address(), so an address that gets a warning later is not
    // offered to the phones here. The report then falls back on the machine's network addresses,
    // and lacking those on the loopback address for this machine alone.
    const bool url_works = !url.empty() && !public_address_fault(url, port);
    const auto addresses = network_addresses(port);
    lines.push_back("  téléphones  : " +
                    (url_works ? url
                               : addresses.empty() ? "aucune adresse sur le réseau (" + portal_address("127.0.0.1", port) +
                                                         " sur cette machine)"
                                                   : joined(addresses, " ou ")));

    std::string access;
    switch (logins.from) {
    // The setting exists but could not be understood. Logins are shown as required, and the text
    // sends the operator to the warning further down instead of quoting the value.
    case LoginSwitch::From::hidden:
        access = "demandées (use_auth mal écrit ou illisible : voir plus bas)";
        break;
    case LoginSwitch::From::unset:
        access = logins.on ? "demandées" : "aucune : use_auth n'est écrit nulle part";
        break;
    default:
        access = (logins.on ? "demandées (use_auth " : "aucune, tout appareil saisit et pointe (use_auth ") +
                 (logins.from == LoginSwitch::From::event ? event_param_str("event", "use_auth")
                                                          : getcfg("param", "use_auth", "0")) +
                 " de " + logins.where + ")";
        break;
    }
    // Reading is open to all when logins are off or when the event allows public reading. The
    // "(public_read: 1)" note is added only with logins on, because with logins off that setting
    // is not what opens the pages.
    lines.push_back("  connexions  : " + access + "; lecture " +
                    (!logins.on || event_public_read() ? "libre" : "avec connexion") +
                    (logins.on && event_public_read() ? " (public_read: 1)" : ""));

    const auto tournaments = get_event_list_tournoi();
    if (tournaments.empty()) lines.push_back("  tournois    : aucun");
    const std::string odbc = getcfg("general", "odbc", "Microsoft Access Driver (*.mdb, *.accdb)");
    // Looked up once for all tournaments, by exact name. If the configured driver is not
    // installed, round_text() is told so and does not try to open the pairing files.
    bool driver_here = false;
    for (const std::string& d : odbc_driver_names()) driver_here = driver_here || d == odbc;
    for (const tournoi_info& t : tournaments)
        lines.push_back("  tournoi " + t.trn_id + " : " + t.db_name + ", " + round_text(t.db_name, driver_here));

    const std::string event_dir = text_form(event_param("sys", "dir", Value("?")));
    const auto every = [](std::int64_t seconds) { return "toutes les " + std::to_string(seconds) + " s"; };
    // Brings a negative or unreadable period down to 0, which the lines below show as "à la
    // demande". check_periods() gives the reason; catching EventError here keeps a typing mistake
    // from stopping the whole report.
    const auto period = [](std::string_view key) -> std::int64_t {
        try {
            return std::max<std::int64_t>(get_event_timeout(key), 0);
        } catch (const EventError&) {
            return 0;
        }
    };
    std::string publication = (fs::path(event_dir) / "out").string() + "/";
    if (const auto local = local_publish_folder()) publication += ", " + (fs::absolute(*local) / "1event.json").string();
    const std::string event_id = text_form(event_param("event", "event_id", Value("")));
    // Both the identifier and the password must be filled in for the service to be listed, so an
    // event with one of them left empty does not appear to be published there.
    if (!event_id.empty() && !text_form(event_param("event", "event_pass", Value(""))).empty())
        publication += ", service orvanta (" + event_id + ")";
    std::vector<std::string> federation;
    // Lists the tournaments one by one because each has its own password; those whose password
    // fails uploads() are left out, and with none left the federation is not mentioned.
    for (const tournoi_info& t : tournaments)
        if (uploads(get_tournoi_password(t.trn_id))) federation.push_back(t.trn_id);
    if (!federation.empty()) publication += ", site fédéral (" + joined(federation, ", ") + ")";
    const std::int64_t publish = period("auto_publish");
    lines.push_back("  publication : " + (publish > 0 ? every(publish) : "à la demande (menu Publish)") + " : " +
                    publication);
    const std::int64_t save = period("auto_save");
    lines.push_back("  sauvegardes : " + (save > 0 ? every(save) : "à la demande (menu Backup)") + " : " +
                    (fs::path(event_dir) / "auto_save").string() + "/");
    lines.push_back("  heures      : " + time_zone_text());
    // Further lines of the start go here (each begun by two blanks).
    return lines;
}

void tell_start_report(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) console_alert_line(line);
    // The window is optional: with no object stored, the terminal alone gets the report. The cast
    // is not checked at run time, so whatever is put in wapp must really be a WindowLabelApi.
    if (auto window = my_threads().wapp.load())
        std::static_pointer_cast<http::WindowLabelApi>(window)->show_start_report(lines);
}

// The program that listens on `port` (its name and pid), when this user may see it.
std::optional<std::string> port_holder(int port) {
    // Works in two steps. The kernel's TCP tables give the socket inodes that listen on the port,
    // then the open descriptors of each process are searched for one of those inodes. IPv6 has to
    // be read too, since a listener there can also hold the port.
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The columns are split at blanks and have to be read in order to reach the inode, the
            // tenth; most of them are not used.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const std::size_t colon = local.rfind(':');
            // State 0A is TCP_LISTEN. Without this test, an ordinary connection whose local port
            // is the same would be taken for the listener.
            if (state != "0A" || colon == std::string::npos) continue;  // listening only
            // The local address is hexadecimal with the port after the last colon: "00000000:1F90"
            // gives 1F90, which is 8080. The inode is stored in the form "socket:[n]", exactly as
            // the links under /proc/<pid>/fd read, so the search below is a plain text comparison.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
        }
    }
    if (inodes.empty()) return std::nullopt;
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        // Entries of /proc whose names are all digits are processes; the others are skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        // The descriptors of another user's process cannot normally be listed without privileges.
        // fd_ec is then set, the loop does not run and the search moves on to the next process, so
        // a holder of that kind stays unnamed.
        for (fs::directory_iterator fd(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
             fd.increment(fd_ec)) {
            std::error_code link_ec;
            const std::string target = fs::read_symlink(fd->path(), link_ec).string();
            // A descriptor closed since the listing makes read_symlink fail; it is skipped like
            // one that points elsewhere.
            if (link_ec || std::find(inodes.begin(), inodes.end(), target) == inodes.end()) continue;
            std::string name;
            std::getline(std::ifstream(proc->path() / "comm"), name);
            return name + " (pid " + pid + ")";
        }
    }
    // A listener exists but its process could not be seen. listen_failure_line() then speaks of
    // "un autre programme".
    return std::nullopt;
}

}  // namespace

std::string portal_address(const std::string& host, int port) {
    return "http://" + host + (port == 80 ? std::string() : ":" + std::to_string(port)) + "/";
}

int listening_port(const fs::path& app_ini) {
    const std::string text(trim(getcfg("general", "port", "80")));
    // An empty key counts as not set (app.ini's header says so).
    if (text.empty()) return 80;
    // Text that is not a number and numbers outside the range end the same way: "0", "70000" and
    // "abc" are all refused rather than replaced by 80, since the phones would look for the server
    // on another port than the one intended.
    if (const auto port = parse_int(text); port && *port >= 1 && *port <= 65535) return *port;
    console_alert_line("[general] port = " + text + " de " + settings_file_of("general", "port", app_ini) +
                       " : un port va de 1 à 65535; rien n'écoute, corrigez-le");
    // The operator's line is printed before the throw; the exception carries a separate English
    // text for whoever catches it.
    throw ToldFailure("port setting outside 1-65535: '" + text + "'");
}

// Tries the port by binding a socket to it and letting it go again, so that a port already taken
// is explained to the operator and start-up ends with ToldFailure. It returns silently if the port
// can be had.
void check_port_free(int port) {
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // No socket means no verdict on the port, so the start goes on.
    if (sock.get() < 0) return;
    // Without SO_REUSEADDR, connections left in TIME_WAIT by a server stopped a moment ago could
    // make the bind fail. On Linux a program that is still listening on the port makes it fail all
    // the same.
    const int on = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding to all addresses also finds a program that holds the port on just one of them.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
    // errno is copied before anything else is called, since the output calls below could overwrite
    // it and the message would give the wrong reason.
    const boost::system::error_code error(errno, boost::system::system_category());
    out("erreur démarrage web sur le port", port);
    console_alert_line(listen_failure_line(port, error));
    throw ToldFailure("web server could not start on port " + std::to_string(port) + ": " + error.message());
}

// Finds the port a browser would go to and whether it was written out. An address without a scheme
// is accepted here and read as http, so public_address_fault() can give that mistake its own
// message. nullopt means another scheme, no host, or a port outside 1-65535.
std::optional<AddressPort> address_port(std::string_view url) {
    std::string_view rest = trim(url);
    int port = 80;
    const std::size_t scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
        const std::string scheme = ascii_lower(rest.substr(0, scheme_end));
        if (scheme == "https")
            port = 443;
        else if (scheme != "http")
            return std::nullopt;
        rest.remove_prefix(scheme_end + 3);
    }
    // The path, query and fragment are cut off first, so that a colon or an @ further along cannot
    // be taken for part of the host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Removes a "user:password@" part, whose colon would otherwise pass for the one before the
    // port.
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // The port follows the last colon, after the closing bracket of an IPv6 address.
    const std::size_t bracket = rest.rfind(']');
    const std::size_t colon = rest.rfind(':');
    // A colon before the closing bracket belongs to the IPv6 address. "[::1]" has its last colon
    // at 2 and the bracket at 4, so the default port applies; "[::1]:8080" has the colon at 5, so
    // 8080 is read.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        if (rest.empty()) return std::nullopt;
        return AddressPort{port, false};
    }
    if (colon == 0) return std::nullopt;
    const auto written = parse_digits(rest.substr(colon + 1));
    // The range is tested before the cast to int, so a very large number is refused instead of
    // being cut down to some other port.
    if (!written || *written < 1 || *written > 65535) return std::nullopt;
    return AddressPort{static_cast<int>(*written), true};
}

// Gives the first fault found, as the end of a sentence that the callers begin with the address,
// or nullopt if the address leads to this server's port. The order matters: the later tests rely
// on the address having been parsed and having a scheme.
std::optional<std::string> public_address_fault(std::string_view url, int port) {
    const std::string text(trim(url));
    const auto sent_to = address_port(text);
    if (!sent_to) return "n'est pas une adresse http://machine:" + std::to_string(port);
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos)
        return std::string("n'a pas de http:// devant : un téléphone ne suit pas ce lien");
    // address_port() accepts https because it can name its port, 443. It is refused here before
    // the port comparison, which would otherwise blame the port and hide the real mistake.
    if (ascii_lower(text.substr(0, scheme_end)) == "https")
        return std::string("demande https, mais le serveur ne parle que http aux téléphones");
    // The host, without the user, the port or the brackets of an IPv6 address.
    std::string host = text.substr(scheme_end + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (!host.empty() && host[0] == '[') {
        // For "[::1]:8080" the closing bracket is at 4, so 3 characters from position 1 are kept:
        // "::1". This has to be tried before the colon rule, which would cut an IPv6 address in
        // two.
        host = host.substr(1, host.find(']') - 1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        host.erase(colon);
    }
    const std::string lowered = ascii_lower(host);
    in_addr v4{};
    // inet_pton accepts only a full dotted IPv4 address, so a host name that merely begins with
    // 127 is not caught. The shift leaves the first byte in host order, and 127 there covers the
    // whole loopback range, not just its first address.
    const bool loopback = lowered == "localhost" || lowered.ends_with(".localhost") || lowered == "::1" ||
                          (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                          lowered == "0.0.0.0";
    if (loopback)
        return "mène chaque téléphone à lui-même (" + host + " est l'appareil qui l'ouvre), pas à ce serveur";
    if (sent_to->port != port)
        return "envoie les téléphones sur le port " + std::to_string(sent_to->port) +
               (sent_to->written ? "" : " (aucun port écrit)") + ", mais le serveur écoute sur le port " +
               std::to_string(port);
    return std::nullopt;
}

std::string listen_failure_line(int port, const boost::system::error_code& error) {
    const std::string line =
        "le serveur ne peut pas écouter sur le port " + std::to_string(port) + " (" + error.message() + ")";
    // Both codes stand for a refusal by the system, not a busy port, so the advice is another port
    // number. [velsite] url is mentioned as well, because an address left on the old port would
    // then fail public_address_fault().
    if (error == boost::system::errc::permission_denied || error == boost::system::errc::operation_not_permitted)
        return line + " : un port sous 1024 demande les droits root; mettez un port au-dessus de 1023 dans " +
               "[general] port de app.ini, et le même port dans [velsite] url";
    if (error == boost::system::errc::address_in_use) {
        // The walk through /proc is done only for this error, when there is a holder to look for.
        const auto holder = port_holder(port);
        return line + " : " + (holder ? *holder + " l'occupe" : std::string("un autre programme l'occupe")) +
               "; arrêtez-le ou choisissez un autre port dans [general] port de app.ini, et le même port dans "
               "[velsite] url";
    }
    return line;
}

void report_setup(const http::AppBase& app, const fs::path& config_ini) {
    // Read once and handed to both the report and check_logins(), so the two describe the same
    // state of the logins.
    const LoginSwitch logins = login_switch();
    // The report comes before the checks, since one of its lines sends the reader to the warnings
    // below it.
    tell_start_report(start_report(app, logins));
    check_config_ini(config_ini);
    check_settings_files(config_ini);
    check_logins(logins);
    // Started from another folder than the event's: what the settings read here lack follows
    // from that one mistake, already told with its fix.
    const bool started_elsewhere = unread_event_settings(config_ini).has_value();
    if (!started_elsewhere) {
        check_secret(config_ini);
        check_passwords(config_ini);
        check_public_address(app.ctx.port);
    }
    check_event_file();
    check_periods();
    // The check-in file and the publication target also depend on the settings, so they wait for
    // the same condition. The event file and its periods are checked either way, because they do
    // not come from the config.ini.
    if (!started_elsewhere) {
        check_checkin_file(config_ini);
        tell_publication_target(phones_event_document());
    }
}

}  // namespace mv
