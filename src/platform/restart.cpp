#include "platform/restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/journal.h"
#include "platform/root.h"

namespace platform {

namespace {
// Flush the board's own files only; the host's other file systems are none of its business.
void sync_root() {
    if (!has_root()) return;
    int fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}
}  // namespace

void sync_board_files() {
    journal("sync");
    sync_root();
}

void restart(std::string_view cause) {
    journal("restart", {{"cause", std::string(cause)}, {"status", kRestartStatus}});
    sync_root();
    // _Exit, not exit: other threads are still running and static destructors would pull
    // their objects away under them. The supervisor starts the board again.
    std::_Exit(kRestartStatus);
}

}  // namespace platform
