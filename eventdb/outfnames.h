#pragma once
// Names of output files made beside a pairing file.
#include <string>
#include <string_view>

#include "foundation/value.h"

namespace mv {

// <folder of db_name>[/subdir]/<name of db_name without its last extension><suffixe>.
std::string get_outfname(const std::string& db_name, std::string_view suffixe, std::string_view subdir = "");
// get_outfname with the ending <inter><rnd padded with zeros to 2 characters><suffix>.
std::string get_rondefname(const std::string& db_name, const Value& rnd, std::string_view inter = "",
                           std::string_view suffix = ".html", std::string_view subdir = "");

}  // namespace mv
