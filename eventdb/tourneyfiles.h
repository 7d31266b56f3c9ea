#pragma once
// Pairing-file (".zedu") names derived from the installation settings: the check-in source
// file, the file of one "Tournoi-<n>" section, and the readers of a tournament list file.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/value.h"

namespace mv {

// The check-in source file: `pointage.<entry>` unchanged when set; else, while
// `pointage.source` is "0", "cumulatif-<abville>.zedu" in ini_dir; else the file of the
// section "Tournoi-<source>". Empty when that section cannot form a name.
std::string get_source_fname(std::string_view entry = "mdb");

// (folder, file name) of a tournament section: (empty, File) for an explicit file,
// (ini_dir, "<NoHomologation>-<abville>-<abrv>.zedu") for a complete section, else (empty, empty).
std::pair<std::string, std::string> get_dir_and_fname_tournoi(std::string_view tournoi_section);

// The section's full file name; empty when it cannot be formed.
std::string get_standard_tournoi_fname(std::string_view tournoi_section);

// Full names of the sections "Tournoi-1" to "Tournoi-9", in order, empty ones left out.
std::vector<std::string> get_ini_list_tournoi_fname();

// Display label (`Display1`, default "section") to full name over the same nine sections;
// a later section with the same label replaces the earlier one.
Value get_ini_dict_tournoi_fname();

// Title to full name from the list file `tournoi_list` (relative to ini_dir). The first
// successful answer for a name stays in the cache section "dict" for the life of the process.
Value get_cached_dict_tournoi_fname(const std::string& tournoi_list);

// get_cached_dict_tournoi_fname("tournoi..list").
Value get_dict_tournoi_fname_not_used();

// {"files": [full paths], "extra": [{"Title", "Ord"}]} read afresh from "tournoi..list" in ini_dir.
Value get_list_tournoi_fname_not_used();

// Title to the third field unchanged, from the list file at `tournoi_list_full_name`.
Value get_tournoi_list_not_used(const std::string& tournoi_list_full_name);

}  // namespace mv
