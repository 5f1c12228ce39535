// The small file layer the image installer, the pack reader and the prompt importers share.
// Paths are board paths, mapped under the board root; descriptors are plain descriptors.
// Results are those of the system calls (failures negative) unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens as VmFileOpen does: read-write plus create removes an existing file first, so the
// file always starts empty; a failed open is tried once more. The descriptor, or negative;
// -1 for a null path.
int MergeFileOpen(const char* path, int flags);
// One read, retried (at most 51 attempts, 2 us apart) while it fails, logging each failure.
// The bytes read (short reads and 0 at the end as they come), or the last negative result.
int MergeFileRead(int fd, int length, void* buffer);
// Writes all length bytes in at most 51 write calls. length, else the last negative result
// or -1.
int MergeFileWrite(int fd, int length, const void* buffer);
long MergeFileSeek(int fd, long offset, int whence);
int MergeFileClose(int fd);
// Removes the file, logging a failure with its error number.
int MergeFileRemove(const char* path);
int MergeFileRename(const char* from, const char* to);
// Copies from to to (replacing it) in 16 KiB blocks; with removeSource 1 the source goes
// once every byte was copied. 1 when every byte was copied, else 0.
int MergeFileCopy(const char* from, const char* to, int removeSource);
// Hands the formatted text (cut to 1023 characters) to mt_printf; never gated.
void MergeFile_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Free bytes of the file system that holds dir (at most 0xFFFFFFFF); 0 for a null or
// unreadable directory.
std::uint32_t MergeGetDirFreeSize(const char* dir);

// 0 when a and b are equal but for letter case; -1 when they differ, either is null or
// empty, or their lengths differ.
int zolan_stricmp(const char* a, const char* b);

namespace web {

// Data moves through the installer and the pack reader in blocks of at most this size.
inline constexpr int kMergeBlock = 16384;

// Short pause between blocks and entries, keeping the rest of the board responsive.
void pause_us(long us);

// Writes all n bytes with plain write calls (the host-side writers). false on any failure.
bool write_all(int fd, const void* data, std::size_t n);

}  // namespace web
