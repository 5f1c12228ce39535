// The board device /dev/torbmisc: one descriptor per role, bound by an ioctl whose request is
// the role. Inputs (board type, PLD version, service switch) come from <root>/sim/board.conf;
// every write is journaled.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

namespace platform {

enum class TorbRole : int {
    led = 0,
    watchdog = 1,
    board_type = 2,
    service_switch = 3,
    highway0_start = 4,
    highway0_end = 5,
    highway1_start = 6,
    highway1_end = 7,
    highway2_start = 8,
    highway2_end = 9,
    mute = 10,
    pld_version = 11,
};

// open("/dev/torbmisc", O_RDWR|O_NONBLOCK or O_RDONLY|O_NONBLOCK): a descriptor, or -1.
int torbmisc_open(bool read_only);
// ioctl(fd, role, 0): 0, or -1 (bad descriptor or role).
int torbmisc_bind(int fd, int role);
ssize_t torbmisc_read(int fd, std::span<std::uint8_t> buf);
ssize_t torbmisc_write(int fd, std::span<const std::uint8_t> buf);
int torbmisc_close(int fd);

// Last byte written to a role (LED, mute, highway slots), for tests and the console.
int torbmisc_last_written(TorbRole role);

}  // namespace platform
