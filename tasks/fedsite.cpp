/*
 * Sends pairing files to the federation site by replaying the form posts a browser would make.
 * envoi_tournoi is the core: home page, login, upload, then the display switch, all in one
 * session. The hidden fields read from one page go into `vars`, from which the next form is built,
 * so the exchanges must keep their order. envoi_tournoi_copy wraps it with a temporary copy, and
 * page_ffe loops over the event's tournaments. Failures travel as exceptions, while the caller's
 * `step` object tells how far the visit had come.
 */
#include "tasks/fedsite.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "eventdb/eventfile.h"
#include "eventdb/pairingfile.h"
#include "foundation/console.h"
#include "foundation/filekit.h"
#include "foundation/settings.h"
#include "tasks/webscrape.h"

namespace mv {
namespace {

// Lower-cases ASCII and the Latin-1 capitals (É -> é). No other character lower-cases into
// a letter of "désactiver" or "activer", so this is enough for the label's prefix test.
std::string lower_label(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 'A' && c <= 'Z') {
            r += static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < s.size()) {
            // É is 0xC3 0x89: the second byte plus 0x20 gives 0xA9, which is é. Both bytes are
            // consumed together, hence the extra ++i.
            auto n = static_cast<unsigned char>(s[i + 1]);
            // U+00C0..U+00DE are 0xC3 0x80..0x9E; U+00D7 (multiplication sign) has no case.
            if (n >= 0x80 && n <= 0x9E && n != 0x97) n = static_cast<unsigned char>(n + 0x20);
            r += static_cast<char>(c);
            r += static_cast<char>(n);
            ++i;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

// True: shown ("désactiver ..."), false: hidden ("activer ..."), nothing: neither.
std::optional<bool> shown_state(std::string_view label) {
    // The label names what pressing the button would do, so it reads as the opposite of the
    // action: an offer to deactivate means the tournament is shown now.
    std::string l = lower_label(label);
    if (l.starts_with("désactiver")) return true;
    if (l.starts_with("activer")) return false;
    return std::nullopt;
}

void read_hidden(const HtmlPage& page, FieldMap& vars) {
    for (auto name : {VIEW_STATE, VIEW_GENERATOR, EVENT_VALIDATION}) get_attr_value(page, vars, name);
}

FormData hidden_fields(const FieldMap& vars) {
    FormData data;
    for (auto name : {VIEW_STATE, VIEW_GENERATOR, EVENT_VALIDATION}) {
        auto it = vars.find(name);
        // A field missing from `vars` still gets an entry, without a value, so every form lists
        // the three in the same order.
        data.emplace_back(std::string(name), it == vars.end() ? std::nullopt : it->second);
    }
    return data;
}

// Returns a reference into its argument. Callers pass a temporary, so the result is good only
// until the end of that full expression and must not be kept under a name; the same holds for
// accepted().
const std::string& answer(const std::optional<std::string>& body) {
    if (!body) throw SiteError("pas de réponse du site");
    return *body;
}

// The body of an answer that the site did not refuse: a 4xx or 5xx answer to the login or
// the upload ends the call, so that no later step goes on as if it had worked.
const std::string& accepted(const std::optional<SiteAnswer>& reply, std::string_view what) {
    if (!reply) throw SiteError("pas de réponse du site");
    if (reply->refused())
        throw SiteError("le site a répondu " + std::to_string(reply->status) + " " + std::string(what));
    return reply->body;
}

}  // namespace

std::string admin_ffe_url() {
    std::string url = getcfg(SITES_SECTION, "ffe_site", ADMIN_FFE_URL);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool is_usable_password(std::string_view pwd) {
    // The empty test comes first because front() on an empty view is undefined.
    return !pwd.empty() && pwd != "X" && pwd != "?" && pwd.front() != '-' && pwd.front() != '_';
}

std::string step_text(const SObject& step) {
    auto text = step.find("text");
    if (text && text->is_string()) return text->get<std::string>();
    return std::string(STEP_START);
}

void envoi_tournoi(std::string_view nohom, std::string_view pwd, const std::string& fname, bool f_visible,
                   SObject& step) {
    console_line("envoi ffe: " + fname);
    step.set("text", Value(std::string(STEP_LOGIN)));
    HttpSession session;
    FieldMap vars;
    const std::string base = admin_ffe_url();
    const std::string page_login = base + "/Default.aspx";
    const std::string page_trn = base + "/MonTournoi.aspx";

    {
        HtmlPage page(answer(read_url(session, base)));
        read_hidden(page, vars);
    }
    // Checked before the login form is built, so the password is not posted to a page that lacks
    // the expected fields.
    for (auto name : {VIEW_STATE, VIEW_GENERATOR, EVENT_VALIDATION})
        if (!vars.contains(name)) throw SiteError("champ " + std::string(name) + " absent de la page d'accueil");

    FormData login = hidden_fields(vars);
    login.emplace_back(std::string(FLD_LOGIN), std::string(nohom));
    login.emplace_back(std::string(FLD_PASSWD), std::string(pwd));
    // An HTML image button submits the click position as name.x and name.y; these two fields stand
    // for the press.
    login.emplace_back(std::string(IMG_BUTTON) + ".x", "3");
    login.emplace_back(std::string(IMG_BUTTON) + ".y", "3");
    {
        HtmlPage page(accepted(read_url_answer(session, page_login, login), "à la connexion"));
        read_hidden(page, vars);
    }

    step.set("text", Value(std::string(STEP_UPLOAD)));
    FormData upload = hidden_fields(vars);
    // In ASP.NET web forms __EVENTTARGET names the control that caused the postback, here the
    // upload button.
    upload.emplace_back("__EVENTTARGET", std::string(UPLOAD_EVENT));
    upload.emplace_back("__EVENTARGUMENT", "");
    {
        HtmlPage page(accepted(read_url_answer(session, page_trn, upload, FormFiles{{std::string(UPLOAD_FILE), fname}}),
                               "à l'envoi du fichier"));
        read_hidden(page, vars);
        get_ident_text(page, vars, VISIBILITY_ID);
    }
    auto label = vars.find(VISIBILITY_ID);
    // The switch is looked for in the answer to the upload, so its absence is reported after the
    // file was posted.
    if (label == vars.end() || !label->second) throw SiteError("bouton d'affichage absent de la page du tournoi");
    std::optional<bool> shown = shown_state(*label->second);

    step.set("text", Value(std::string(STEP_DISPLAY)));
    if (!shown) {
        // Without a known state a postback could hide a tournament meant to be shown.
        console_line("affichage inchangé, libellé inconnu: " + *label->second);
        return;
    }
    // The post is a toggle, so it goes out only when the states differ: hidden with `f_visible`
    // true posts, shown with `f_visible` true returns here.
    if (*shown == f_visible) return;
    FormData display = hidden_fields(vars);
    display.emplace_back("__EVENTTARGET", std::string(VISIBILITY_EVENT));
    display.emplace_back("__EVENTARGUMENT", "");
    HtmlPage page(answer(read_url(session, page_trn, display)));
    get_ident_text(page, vars, VISIBILITY_ID);
}

void envoi_tournoi_copy(std::string_view nohom, std::string_view pwd, const std::string& db_name, bool f_visible,
                        SObject& step) {
    // Must outlive the upload: its destructor removes the folder when this function ends, by
    // return or by exception.
    const ScratchFolder scratch("mirvane-upload");
    const std::filesystem::path copy = scratch.path() / std::filesystem::path(db_name).filename();
    pairingfile::copy(db_name, copy, pairingfile::busy_wait(), false);
    envoi_tournoi(nohom, pwd, copy.string(), f_visible, step);
}

bool page_ffe(std::string_view event_file) {
    // One holder serves the whole loop, so that the catch block can still read the step reached
    // when an exception left the call.
    SObject step;
    bool all_sent = true;
    load_event_info(event_file);
    for (const tournoi_info& trn : get_event_list_tournoi()) {
        std::string pwd = get_tournoi_password(trn.trn_id);
        if (!is_usable_password(pwd)) {
            console_line("Ignore zedu file: " + trn.db_name);
            // Skipped tournaments leave `all_sent` alone: two skipped and one sent still answer
            // true.
            continue;
        }
        // Reset for each tournament; otherwise a copy that fails would be reported under the step
        // where the previous tournament ended.
        step.set("text", Value(std::string(STEP_START)));
        try {
            envoi_tournoi_copy(trn.no_homolog, pwd, trn.db_name, trn.flag == "1", step);
        } catch (const std::exception& e) {
            all_sent = false;
            console_line("erreur pendant " + step_text(step) + " " + e.what());
        }
    }
    return all_sent;
}

}  // namespace mv
