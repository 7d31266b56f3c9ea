// The operator's set-up as the server finds it at start: the settings file it read, the
// signing key, the public address and the event's tournaments. A mistake gets one console
// line, also on the terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/settings.h"
#include "foundation/runlog.h"
#include "foundation/textkit.h"
#include "portal/loginpages.h"
#include "portal/portalsite.h"
#include "web/webauth.h"

namespace fs = std::filesystem;

namespace mv {
namespace {

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

void check_config_ini(const fs::path& config_ini) {
    struct stat st {};
    const fs::path start = config_ini.parent_path();
    if (::stat(config_ini.c_str(), &st) != 0) {
        console_alert_line("aucun config.ini dans " + start.string() +
                           " : lancez mirvane depuis le dossier de l'événement et de son config.ini");
    } else {
        console_line("config.ini lu : " + config_ini.string());
        if ((st.st_mode & 077) != 0)
            console_alert_line(config_ini.string() +
                               " est lisible par d'autres utilisateurs : chmod 600 " + config_ini.string());
    }
    // Started elsewhere than the event's folder: the event's own settings are not the ones read.
    const Value dir = event_param("sys", "dir", Value());
    if (!dir.is_string() || dir.get<std::string>().empty()) return;
    const fs::path event_dir = fs::absolute(dir.get<std::string>());
    std::error_code ec;
    if (!same_folder(event_dir, start) && fs::exists(event_dir / "config.ini", ec))
        console_alert_line("le config.ini de l'événement (" + (event_dir / "config.ini").string() +
                           ") n'est pas lu : lancez mirvane depuis " + event_dir.string());
}

// The settings file whose line gives the key; `config_ini` when none does.
std::string settings_file_of(std::string_view section, std::string_view key, const fs::path& config_ini) {
    if (const Settings* settings = get_config())
        if (auto file = settings->source_of(section, key)) return fs::absolute(*file).lexically_normal().string();
    return config_ini.string();
}

// A key that is missing, short or anything but letters, digits and hyphens (the README's
// placeholder) signs nothing: every login and every token is refused.
void check_secret(const fs::path& config_ini) {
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
    const Value event_users = event_param("users", std::nullopt, Value::object());
    if (event_users.is_object()) {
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
    for (auto it = users.begin(); it != users.end(); ++it) {
        if (!it.value().is_string() || !loginpages::unusable_password(it.value().get_ref<const std::string&>()))
            continue;
        const Value in_event = event_users.is_object() && event_users.contains(it.key()) ? event_users[it.key()] : Value();
        if (!in_event.is_null() && !(in_event.is_string() && in_event.get_ref<const std::string&>() == "?")) continue;
        refused("[users] " + audit_text(it.key()) + " de " + settings_file_of("users", it.key(), config_ini), it.key());
    }
}

void check_public_address(int port) {
    const std::string url(trim(getcfg("velsite", "url", "")));
    if (url.empty()) return;
    const auto sent_to = address_port(url);
    if (!sent_to) {
        console_alert_line("[velsite] url " + url + " n'est pas une adresse http://machine:" + std::to_string(port));
    } else if (sent_to->port != port) {
        console_alert_line("[velsite] url " + url + " envoie les téléphones sur le port " +
                           std::to_string(sent_to->port) + (sent_to->written ? "" : " (aucun port écrit)") +
                           ", mais le serveur écoute sur le port " + std::to_string(port));
    }
}

bool readable(const std::string& file) { return ::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) == 0; }

// The event file as it loaded, each line of its tournament list that gives no tournament,
// and an event whose tournaments have no pairing file that can be read.
void check_event_file() {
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
    if (const auto quote = last_load_open_quote())
        console_alert_line("le fichier d'événement " + file + ", " + *quote +
                           " : un texte entre guillemets ne se ferme pas sur sa ligne : les lignes qui suivent, "
                           "jusqu'au guillemet suivant, sont lues comme ce texte");
    using Kind = TournoiLineProblem::Kind;
    const std::string example = "exemple : OPEN;open.zedu;12345;X;0";
    std::vector<std::string> unreadable;  // "<identifier> : <why>" of each tournament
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
        }
    }
    const Value lines = event_list("tournois");
    const std::size_t listed = lines.is_array() ? lines.size() : 0;
    if (listed == 0) {
        console_alert_line("l'événement " + file + " ne liste aucun tournoi (section tournois)");
        return;
    }
    bool any = false;
    for (const tournoi_info& t : get_event_list_tournoi()) {
        if (readable(t.db_name))
            any = true;
        else
            unreadable.push_back(t.trn_id + " : " + t.db_name + " illisible");
    }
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

}  // namespace

int listening_port(const fs::path& app_ini) {
    const std::string text(trim(getcfg("general", "port", "80")));
    if (const auto port = parse_int(text); port && *port >= 1 && *port <= 65535) return *port;
    console_alert_line("[general] port = " + text + " de " + settings_file_of("general", "port", app_ini) +
                       " : un port va de 1 à 65535; rien n'écoute, corrigez-le");
    throw std::invalid_argument("port setting outside 1-65535: '" + text + "'");
}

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
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // The port follows the last colon, after the closing bracket of an IPv6 address.
    const std::size_t bracket = rest.rfind(']');
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        if (rest.empty()) return std::nullopt;
        return AddressPort{port, false};
    }
    if (colon == 0) return std::nullopt;
    const auto written = parse_digits(rest.substr(colon + 1));
    if (!written || *written < 1 || *written > 65535) return std::nullopt;
    return AddressPort{static_cast<int>(*written), true};
}

std::string listen_failure_line(int port, const boost::system::error_code& error) {
    const std::string line =
        "le serveur ne peut pas écouter sur le port " + std::to_string(port) + " (" + error.message() + ")";
    if (error == boost::system::errc::permission_denied || error == boost::system::errc::operation_not_permitted)
        return line + " : un port sous 1024 demande les droits root; mettez un port au-dessus de 1023 dans " +
               "[general] port de app.ini, et le même port dans [velsite] url";
    if (error == boost::system::errc::address_in_use)
        return line + " : un autre programme l'occupe; arrêtez-le ou choisissez un autre port dans " +
               "[general] port de app.ini, et le même port dans [velsite] url";
    return line;
}

void report_setup(const http::AppBase& app, const fs::path& config_ini) {
    check_config_ini(config_ini);
    check_secret(config_ini);
    check_passwords(config_ini);
    check_public_address(app.ctx.port);
    check_event_file();
    check_periods();
    tell_publication_target(phones_event_document());
}

}  // namespace mv
