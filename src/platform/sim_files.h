// Small helpers the simulated devices share: whole-file reads, writes by temp file and
// rename (a crash leaves the old or the new file, never half of one), and descriptor
// numbers for in-process devices that cannot clash with real descriptors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The file's content; nullopt when it cannot be opened. Reads at most limit + 1 bytes: a
// longer result tells the caller the file holds more than it takes.
std::optional<std::string> read_whole_file(const std::string& path, std::size_t limit);
// Reports content of one of the simulation's files (name under <root>/sim) that was refused:
// journaled as "sim_file_refused" and printed on standard error, once per file and reason in
// a process, since the files are read again at every use.
void report_refused(std::string_view file, std::string_view reason);
// Writes to "<path>.tmp.<pid>" (created with mode), fsyncs, renames over path. false (errno
// set) on failure.
bool write_file_atomic(const std::string& path, std::string_view content, unsigned mode = 0644);

// A descriptor backed by a harmless kernel object (an eventfd), so the number is unique in
// the process and close(2) on it is safe. -1 on failure.
int sim_descriptor_open();
void sim_descriptor_close(int fd);

}  // namespace platform
