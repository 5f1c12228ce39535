/*
 * Keeps the process-wide console hooks and replaces a null upload trace pointer with a local
 * switch, so readers of the hooks always find a switch there.
 */
#include "mnt/console_hooks.h"

std::atomic<std::uint8_t> g_MultiCmd{0};

namespace mnt {
namespace {

std::atomic<std::uint8_t> g_console_upload_trace{0};

ConsoleBoardHooks with_defaults(ConsoleBoardHooks h) {
    if (!h.upload_trace) h.upload_trace = &g_console_upload_trace;
    return h;
}

ConsoleBoardHooks g_hooks = with_defaults({});

}  // namespace

void install_console_board_hooks(const ConsoleBoardHooks& hooks) { g_hooks = with_defaults(hooks); }
const ConsoleBoardHooks& console_board_hooks() { return g_hooks; }

}  // namespace mnt
