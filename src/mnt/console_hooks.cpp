#include "mnt/console_hooks.h"

#include "app/pass_through.h"
#include "vapi/ut_log.h"

std::atomic<std::uint8_t> g_MultiCmd{0};

namespace mnt {
namespace {

std::atomic<std::uint8_t> g_console_upload_trace{0};

ConsoleBoardHooks with_defaults(ConsoleBoardHooks h) {
    if (!h.set_dbgmode) h.set_dbgmode = UT_SetDebugLevel;
    if (!h.tx_gain) h.tx_gain = &g_usTxGain;
    if (!h.rx_gain) h.rx_gain = &g_usRxGain;
    if (!h.upload_trace) h.upload_trace = &g_console_upload_trace;
    return h;
}

ConsoleBoardHooks g_hooks = with_defaults({});

}  // namespace

void install_console_board_hooks(const ConsoleBoardHooks& hooks) { g_hooks = with_defaults(hooks); }
const ConsoleBoardHooks& console_board_hooks() { return g_hooks; }

}  // namespace mnt
