#pragma once
// Client of the maker's web service: the event export goes to its events end point after a
// login with the event's identifier and password. The service's messages (elements of id
// "result") are written as console lines; beyond them only the status code is examined: a
// 4xx or 5xx answer to the login or the upload is a failure.
//
// Settings (section "sites"): `orvanta_site`, the service's base address (https; no
// default: without it nothing is sent, and the one console line ORVANTA_SITE_MISSING says
// so); `orvanta_legacy_password`, the password of the older upload (no default: without it
// upload_orvanta_legacy sends nothing).
#include <string>
#include <string_view>

namespace mv {

inline constexpr std::string_view ORVANTA_SITE_MISSING =
    "adresse du service orvanta non configurée (sites.orvanta_site): envoi orvanta refusé";
inline constexpr std::string_view ORVANTA_PUTEVEENT_PATH = "/ev/putevent";
inline constexpr std::string_view ORVANTA_URL_PATH = "/qr/qrupload";
inline constexpr std::string_view UPLOAD_ID = "fileToUpload";
inline constexpr std::string_view PASS_ID = "password";
inline constexpr std::string_view RESULT_ID = "result";

// The events end point and the older upload end point, on the configured base address;
// the empty text when no address is configured.
std::string orvanta_puteveent();
std::string orvanta_url();

// GET, login, then multipart upload of `fname`, in one session. Throws SiteError when an
// exchange gets no answer, or the login or the upload a 4xx or 5xx one (after its messages
// are written); a failed step ends the call before the next one.
// Without a configured address it writes ORVANTA_SITE_MISSING and sends nothing.
void upload_orvanta_idpass(const std::string& fname, std::string_view event_id, std::string_view event_pass);

// Unused wrappers: credentials from "event.yaml" of the working folder.
void upload_orvanta(const std::string& fname);
void upload_secure_orvanta(const std::string& fname);

// Unused older upload. Throws SiteError when it gets no answer or a 4xx or 5xx one; sends
// nothing without a configured address or password.
void upload_orvanta_legacy(const std::string& fname);

}  // namespace mv
