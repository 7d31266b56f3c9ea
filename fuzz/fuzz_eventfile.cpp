// The event file reader and the tournament lines: any file loads (as an event or as
// "<no event>"), the tournament list is computed or refused with EventError, and every
// accessor answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "eventdb/eventfile.h"
#include "fuzz/fuzzsupport.h"

namespace {

// Pairing files that the lines may name, relative to the event folder or in full.
void make_pairing_files() {
    for (const char* name : {"open.zedu", "B.ZEDU", "sub/rapid.zedu"})
        mvfuzz::write_file(mvfuzz::scratch() / "event" / name, "x");
}

// Values held by `root`, itself included; stops counting past `limit`.
std::size_t count_values(const mv::Value& root, std::size_t limit) {
    std::size_t count = 0;
    std::vector<const mv::Value*> todo{&root};
    while (!todo.empty() && count <= limit) {
        const mv::Value* v = todo.back();
        todo.pop_back();
        ++count;
        if (v->is_structured())
            for (const auto& item : *v) todo.push_back(&item);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (mvfuzz::quiet_console(), make_pairing_files(), true);
    (void)ready;
    const auto file = mvfuzz::scratch() / "event" / "event.yaml";
    mvfuzz::write_file(file, mvfuzz::as_text(data, size));

    mv::Value map = mv::load_event_info(file.string(), true, true, false);
    if (!map.is_object() || !map.contains("sys")) mvfuzz::broken("a load without its section sys");
    // What a few kilobytes may stand for, aliases expanded (the reader's bound, and `sys`).
    if (count_values(map, 100010) > 100010) mvfuzz::broken("an event beyond the reader's bound");
    try {
        mv::calc_event_tournoi_infos();
        auto list = mv::get_event_list_tournoi();
        auto extra = mv::get_event_list_extra();
        if (extra.size() != list.size()) mvfuzz::broken("records and extra items differ in number");
        for (const auto& rec : list) {
            if (!mv::info_tournoi_byid(rec.trn_id)) mvfuzz::broken("a listed identifier is unknown");
            mv::get_tournoi_password(rec.trn_id);
        }
        mv::info_tournoi_byid(std::nullopt);
        if (!list.empty()) mv::info_tournoi_bynum(-1);
    } catch (const mv::EventError&) {
    }
    for (const char* key : {"auto_save", "auto_publish"}) {
        try {
            mv::get_event_timeout(key);
        } catch (const mv::EventError&) {
        }
    }
    mv::event_param_str("event", "page_refresh");
    mv::event_list("colors");
    mv::event_name();
    // A second load merged over the first.
    mv::load_event_info(file.string(), false, true, false);
    return 0;
}
