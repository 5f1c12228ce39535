// The board root: every absolute board path ("/home/config1", "/mnt/nand21/7.usr") is mapped
// under one host directory. Records keep the board's own paths; only file access maps them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Sets the root. Refuses an empty path and "/" (the board must never write the host's tree).
bool set_root(const std::filesystem::path& dir);
// Takes the root from VMBOARD_ROOT when set; false when it is unset or refused.
bool root_from_env();
bool has_root();
const std::filesystem::path& root();

// Board path -> host path under the root. The path is normalised lexically first, so ".."
// can never climb above the root; a relative path is taken from the board's "/".
std::string map_path(std::string_view board_path);

// Host path of a file of the simulation itself (<root>/sim/<name>).
std::string sim_path(std::string_view name);

// The host path p really reaches, links followed (a dangling last link too: a create would
// follow it); empty when that cannot be told.
std::filesystem::path real_path(std::filesystem::path p);
// map_path is lexical: a link inside the root can still lead out of it. True when what the
// host path p really reaches lies under the root's own real path.
bool inside_root(const std::filesystem::path& p);

}  // namespace platform
