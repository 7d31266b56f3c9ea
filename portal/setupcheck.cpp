// The operator's set-up as the server finds it at start: the settings file it read, the
// signing key, the public address and the event's tournaments. A mistake gets one console
// line, also on the terminal.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/settings.h"
#include "foundation/textkit.h"
#include "portal/portalsite.h"

namespace fs = std::filesystem;

namespace mv {
namespace {

constexpr std::size_t kSecretLength = 17;

std::size_t character_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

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

void check_secret() {
    const std::string key = getcfg("param", "my_secret", "");
    if (key.empty()) {
        console_alert_line("[param] my_secret manque dans config.ini : les arbitres ne peuvent pas se connecter");
    } else if (const std::size_t n = character_count(key); n < kSecretLength) {
        console_alert_line("[param] my_secret est trop court (" + std::to_string(n) + " caractères, " +
                           std::to_string(kSecretLength) + " attendus) : les jetons de connexion sont faciles à forger");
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

void check_tournaments() {
    if (!get_event_list_tournoi().empty()) return;
    std::string file = get_loaded_event_filename();
    if (file.empty() || file == "?") file = get_event_default_filename();
    console_alert_line("l'événement " + file +
                       " ne liste aucun tournoi (section tournois)");
}

}  // namespace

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
    check_secret();
    check_public_address(app.ctx.port);
    check_tournaments();
}

}  // namespace mv
