// The boot-environment device /dev/bootenv, file-backed under <root>/sim/bootenv (written by
// temp file and rename). Requests keep the board's record layouts:
//   0 read 24 bytes (LAN address, router, netmask, internal address, 8 unused; host order)
//   1 write 24 bytes (address, gateway, netmask, 12 zero)
//   2 read 16 bytes (LAN MAC at 0, internal MAC at 8)      3 write 16 bytes (MAC at 0)
//   4 read 4 bytes server address                          5 write 4 bytes server address
//   6 get variable, 7 set variable (the records of platform/bootenv_record.h)
//   100-103 flash-sector requests (three 32-bit words; the buffer is passed apart, since a
//   board address does not fit a 32-bit word here)
// What the backing file may hold is bounded as platform/bootenv_file.h says.
#pragma once

#include <cstdint>
#include <span>

namespace platform {

int bootenv_open();
// ioctl(fd, request, record): 0, or -1 with errno (EBADF, EINVAL, ENOENT for a missing
// variable, ENOSPC for a set the environment sector cannot hold).
int bootenv_request(int fd, unsigned long request, std::span<std::uint8_t> record,
                    std::span<std::uint8_t> buffer = {});
int bootenv_close(int fd);

}  // namespace platform
