#include "web/web_hooks.h"

#include <atomic>

#include "app/board_control.h"
#include "web/web_trace.h"

std::atomic<std::uint8_t> tr3_Flag{0};

namespace {

// Atomic: a test sets it while download threads of an earlier case may still read it.
std::atomic<WebRestart> g_stand_in{nullptr};

}  // namespace

void web_restart(const char* cause) {
    if (const WebRestart stand_in = g_stand_in.load()) {
        stand_in(cause);
        return;
    }
    reset_gw(cause);
}

void set_web_restart_stand_in(WebRestart stand_in) { g_stand_in = stand_in; }
