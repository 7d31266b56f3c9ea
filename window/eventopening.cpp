// The window's opening of an event file: read first, its folder claimed, and only then
// served in place of the event served before.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/filekit.h"
#include "foundation/runlog.h"
#include "foundation/value.h"
#include "portal/portalsite.h"
#include "window/controlwindow.h"

namespace mv {
namespace fs = std::filesystem;

void MyApp::open_event_file(const std::string& filename) {
    // Read and claimed before anything changes: a file that cannot serve, or whose folder
    // another server holds, leaves the event in service.
    std::optional<EventFileRead> read;
    FolderClaim claim;
    try {
        read = read_event_file(filename);
        claim = try_event_folder(read->folder);
        if (claim.found == Hold::elsewhere) throw EventError(claim.refusal());
    } catch (const EventError& e) {
        const std::string served = get_loaded_event_filename();
        std::string still = "toujours aucun fichier d'événement en service";
        if (served != "<no event>" && served != "?") {
            const std::string name = event_param_str("event", "name", Value("No Name"));
            still = "l'événement \"" + audit_text(name) + "\" (" + served + ") reste en service";
        }
        console_line("!!!!ERROR lecture fichier: " + filename + " (" + audit_text(e.what()) + "): " + still);
        return;
    }
    serve_event_file(*read);
    // The folder served before is given up only now that the new one serves.
    keep_event_folder(std::move(claim));
    // The list and the status bar show the event once it serves.
    update_recent_menu(filename);

    const fs::path document = phones_event_document();
    std::error_code ec;
    if (!document.empty() && !fs::equivalent(document.parent_path(), read->folder, ec))
        out("/getevent sert toujours", document.string(), "(dossier de config.ini), pas le 1event.json de",
            read->folder);
}

}  // namespace mv
