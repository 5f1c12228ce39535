// Retrying file wrappers for all file work on the NAND drives and the USB stick, and the USB
// mount check. Paths are board paths ("/mnt/nand21/7.usr"): the wrappers map them under the
// board root. Results are those of the system calls (failures negative, errno kept) unless
// said otherwise. No state, no lock: any thread may call them.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Opens a file. With flags exactly O_RDWR | O_CREAT an existing file of that path is removed
// first, so the file always starts empty. New files get mode 0644; existing ones keep theirs.
// A failed open is tried once more. The descriptor, or negative; -1 for a null path.
int VmFileOpen(const char* path, int flags);
// Reads up to length bytes; retries a failing read (at most 51 attempts, 2 us apart), logging
// each failure. The count of the first read that did not fail (short reads and 0 at the end
// of the file as they come), or the last negative result; -1 for a negative length.
int VmFileRead(int fd, int length, void* buf);
// The mail thread's read: as VmFileRead, but at most 101 attempts 100 ms apart.
int VmUmsFileRead(int fd, int length, void* buf);
// Writes all length bytes, continuing after partial writes, at most 51 write calls. length
// when all were written, else -1 (then the file holds what was written); 0 at once for 0.
int VmFileWrite(int fd, int length, const void* buf);
// The new offset, or -1.
long VmFileSeek(int fd, long offset, int whence);
int VmFileClose(int fd);
// 0, or negative; -1 for a null path.
int VmFileRemove(const char* path);
int VmFileRename(const char* from, const char* to);

// 1 when the board's mount table lists the USB stick's mount point /mnt/usb, else 0.
int check_usb_mount();
// 0 when "/proc/scsi/usb-storage" can be opened, else 1.
int check_usb_storage();

namespace sys {

// The read and write calls the wrappers make; tests install fakes to make calls fail or
// fall short. A null member keeps the system call.
struct FileIo {
    ssize_t (*read)(int fd, void* buf, std::size_t n);
    ssize_t (*write)(int fd, const void* buf, std::size_t n);
};
void install_file_io(const FileIo& io);

}  // namespace sys
