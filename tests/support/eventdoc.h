#pragma once
// What tests read from the event document ("/getevent") a server publishes.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace mvtest {

// The tie-break column titles (after "Pts") of each tournament's standings, by its number;
// empty for a document that is not one or has no standings yet.
inline std::vector<std::pair<std::string, std::vector<std::string>>> standings_tiebreaks(const nlohmann::json& doc) {
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    if (doc.is_discarded() || !doc.contains("Trn") || !doc["Trn"].is_object()) return found;
    for (const auto& [ord, trn] : doc["Trn"].items()) {
        if (!trn.contains("GA") || !trn["GA"].contains("header")) continue;
        std::vector<std::string> titles;
        bool past = false;
        for (const auto& title : trn["GA"]["header"]) {
            if (past) titles.push_back(title.is_string() ? title.get<std::string>() : title.dump());
            past = past || title == "Pts";
        }
        found.emplace_back(ord, titles);
    }
    return found;
}

}  // namespace mvtest
