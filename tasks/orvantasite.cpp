#include "tasks/orvantasite.h"

#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/settings.h"
#include "tasks/webscrape.h"

namespace mv {
namespace {

// The configured base address; empty when there is none. The service has no default
// address: an event's password and export go only where the operator sends them.
std::string site() {
    std::string url = getcfg(SITES_SECTION, "orvanta_site", "");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool site_configured() {
    if (!site().empty()) return true;
    console_line(ORVANTA_SITE_MISSING);
    return false;
}

// Writes the service's messages, then fails when there was no answer or the service
// refused the request (4xx, 5xx): the next step must not go on as if this one had worked.
void show_results(const std::optional<SiteAnswer>& answer, std::string_view what) {
    if (!answer) throw SiteError("pas de réponse du service orvanta (" + std::string(what) + ")");
    HtmlPage page(answer->body);
    for (const auto& el : page.find_all_id(RESULT_ID)) console_line(el.text());
    if (answer->refused())
        throw SiteError("le service orvanta a répondu " + std::to_string(answer->status) + " (" + std::string(what) +
                        ")");
}

}  // namespace

std::string orvanta_puteveent() {
    const std::string base = site();
    return base.empty() ? base : base + std::string(ORVANTA_PUTEVEENT_PATH);
}
std::string orvanta_url() {
    const std::string base = site();
    return base.empty() ? base : base + std::string(ORVANTA_URL_PATH);
}

void upload_orvanta_idpass(const std::string& fname, std::string_view event_id, std::string_view event_pass) {
    if (!site_configured()) return;
    HttpSession session;
    const std::string url = orvanta_puteveent();
    // Only for the service's cookies; a service that does not answer is not sent the login.
    if (!read_url_answer(session, url)) throw SiteError("pas de réponse du service orvanta (accueil)");
    show_results(read_url_answer(session, url,
                                 FormData{{"event_id", std::string(event_id)},
                                          {std::string(PASS_ID), std::string(event_pass)},
                                          {"act", "Connexion"}}),
                 "connexion");
    show_results(read_url_answer(session, url, FormData{{"act", "Upload"}}, FormFiles{{std::string(UPLOAD_ID), fname}}),
                 "envoi");
}

void upload_orvanta(const std::string& fname) { upload_secure_orvanta(fname); }

void upload_secure_orvanta(const std::string& fname) {
    load_event_info("event.yaml");
    std::string event_id = event_param_str("event", "event_id", Value(""));
    std::string event_pass = event_param_str("event", "event_pass", Value(""));
    if (event_id.empty() && event_pass.empty()) {
        console_line("event_id et event_pass manquant");
        return;
    }
    upload_orvanta_idpass(fname, event_id, event_pass);
}

void upload_orvanta_legacy(const std::string& fname) {
    std::string password = getcfg(SITES_SECTION, "orvanta_legacy_password");
    if (password.empty()) {
        console_line("orvanta_legacy_password manquant: envoi orvanta refusé");
        return;
    }
    if (!site_configured()) return;
    HttpSession session;
    console_line("envoi orvanta: " + fname);
    show_results(
        read_url_answer(session, orvanta_url(), FormData{{std::string(PASS_ID), password}, {"submit", "submit"}},
                        FormFiles{{std::string(UPLOAD_ID), fname}}),
        "envoi");
}

}  // namespace mv
