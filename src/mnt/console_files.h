// Which files the console's file commands may touch. The console is reachable over TCP, so
// unlike the board this comes from its commands stay off the console secrets file and the
// simulation's own files under /sim (the simulated hardware, which the board has no file
// access to; the mounted USB stick, which lies there, excepted), and they never follow a link
// out of the board root.
#pragma once

#include <string>

namespace mnt {

// The host path the console may open for a board path; empty when refused.
std::string console_file_path(const char* board_path);
// Opens a board path for a console command (never through a link out of the root, never a
// refused file): a descriptor for the VmFile wrappers, or -1.
int console_open(const char* board_path, int flags);
// Whether a shell copy from src to dst, or a shell remove of src (dst null), stays off the
// refused files: neither side is one, lies inside one or holds one (for a source with "*" or
// "?", one that the pattern names).
bool console_shell_files_allowed(const char* src, const char* dst);

}  // namespace mnt
