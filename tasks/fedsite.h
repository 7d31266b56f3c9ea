#pragma once
// Client of the federation's administration site (an ASP.NET web-forms site): one call of
// envoi_tournoi logs in with a tournament's homologation number and password, uploads its
// pairing file and sets whether the tournament is shown. page_ffe sends every tournament
// of an event file once (the console upload program).
//
// The site's address is the setting `ffe_site` of section "sites" (default ADMIN_FFE_URL).
#include <string>
#include <string_view>

#include "foundation/singletons.h"

namespace mv {

// Default address of the site (https: tournament passwords are sent to it).
inline constexpr std::string_view ADMIN_FFE_URL = "https://admin.echecs.asso.fr";

inline constexpr std::string_view VIEW_STATE = "__VIEWSTATE";
inline constexpr std::string_view VIEW_GENERATOR = "__VIEWSTATEGENERATOR";
inline constexpr std::string_view EVENT_VALIDATION = "__EVENTVALIDATION";
inline constexpr std::string_view FLD_LOGIN = "ctl00$TextLogin";
inline constexpr std::string_view FLD_PASSWD = "ctl00$TextPassword";
inline constexpr std::string_view IMG_BUTTON = "ctl00$CmdLogin";
inline constexpr std::string_view UPLOAD_EVENT = "ctl00$ContentPlaceHolderMain$CmdUploadZedu";
inline constexpr std::string_view UPLOAD_FILE = "ctl00$ContentPlaceHolderMain$UploadZedu";
inline constexpr std::string_view VISIBILITY_ID = "ctl00_ContentPlaceHolderMain_CmdAfficherTournoi";
inline constexpr std::string_view VISIBILITY_EVENT = "ctl00$ContentPlaceHolderMain$CmdAfficherTournoi";

// Step words set in the progress holder's field "text".
inline constexpr std::string_view STEP_START = "demarrage";
inline constexpr std::string_view STEP_LOGIN = "authentification";
inline constexpr std::string_view STEP_UPLOAD = "chargement de la boule zedu";
inline constexpr std::string_view STEP_DISPLAY = "activation affichage";

// The site's base address: the setting without trailing "/", else ADMIN_FFE_URL.
std::string admin_ffe_url();

// A password that may be sent: not "X", not "?" (no password found), not empty, not
// starting with "-" or "_".
bool is_usable_password(std::string_view pwd);

// The step's text for an "erreur pendant " line: its field "text", else STEP_START.
std::string step_text(const SObject& step);

// One visit of the site. Sets step's field "text" to each step word as the step begins.
// Throws SiteError when a step cannot go on (no answer, a 4xx or 5xx answer to the login or
// the upload, no display switch).
void envoi_tournoi(std::string_view nohom, std::string_view pwd, const std::string& fname, bool f_visible,
                   SObject& step);

// envoi_tournoi with a copy of the pairing file `db_name` made through SQLite
// (pairingfile::copy: every committed result, whatever the file's journal mode), sent under
// the file's own name from a private temporary folder removed afterwards. A copy that cannot
// be made throws before any exchange (step at STEP_START).
void envoi_tournoi_copy(std::string_view nohom, std::string_view pwd, const std::string& db_name, bool f_visible,
                        SObject& step);

// Loads `event_file` into the event map and sends each tournament with a usable password
// ("Ignore zedu file: <path>" for the others) with envoi_tournoi_copy; a failed copy or
// upload gives the line "erreur pendant <step> <failure>" and the next tournament is sent. Answers true when no
// upload failed. Errors of the tournament list reach the caller.
bool page_ffe(std::string_view event_file);

}  // namespace mv
