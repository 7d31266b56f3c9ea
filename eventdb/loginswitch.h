#pragma once
// Whether result entry, check-in and the arbiters' pages ask for the login: the event file's
// use_auth, else [param] use_auth of the settings (default 0: no login). A slip that hides
// the switch (use_auth or the section holding it misspelt, an event file there that cannot
// be read) keeps logins on, whatever the settings say: a typo never opens the writes.
// Header-only: its users link eventfile and settings.
#include <optional>
#include <string>

#include "eventdb/eventfile.h"
#include "foundation/settings.h"

namespace mv {

struct LoginSwitch {
    enum class From {
        hidden,    // a slip hides the switch: on
        event,     // the event file's use_auth
        settings,  // [param] use_auth of a settings file
        unset,     // written nowhere: the default 0
    };
    bool on = true;
    From from = From::hidden;
    // hidden: the slip's line; event, settings: the file that says it.
    std::string where;
};

// The switch's value as the portal has always read it: 0 (a number or a text) and false are
// off, anything else on.
inline bool login_switch_value(const Value& v) {
    if (v.is_string()) return v.get_ref<const std::string&>() != "0";
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    return true;
}

inline LoginSwitch login_switch() {
    if (auto hidden = event_use_auth_hidden()) return {true, LoginSwitch::From::hidden, std::move(*hidden)};
    const Value from_event = event_param("event", "use_auth", Value("?"));
    if (!(from_event.is_string() && from_event.get_ref<const std::string&>() == "?"))
        return {login_switch_value(from_event), LoginSwitch::From::event, get_loaded_event_filename()};
    if (auto hidden = settings_use_auth_hidden()) return {true, LoginSwitch::From::hidden, std::move(*hidden)};
    const Settings* settings = get_config();
    const std::optional<std::string> file = settings ? settings->source_of("param", "use_auth") : std::nullopt;
    const std::string value = getcfg("param", "use_auth", "0");
    if (!file) return {login_switch_value(Value(value)), LoginSwitch::From::unset, {}};
    return {login_switch_value(Value(value)), LoginSwitch::From::settings, *file};
}

}  // namespace mv
