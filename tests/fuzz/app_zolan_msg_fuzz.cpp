// Call-server messages as the application reads them: the queue message into the dispatcher,
// the element search, and the walks of the registration answer, the restart command and the
// board attributes. Every read must stay inside the bytes received.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/registration.h"
#include "app/system_commands.h"
#include "app/zolan_msg.h"
#include "link/typed_queue.h"
#include "tests/fuzz/fuzz_board.h"

namespace {

struct Restarted : std::runtime_error {
    Restarted() : std::runtime_error("restart") {}
};

bool setup() {
    fuzz_board::scratch_root();
    app::set_sleeper([](unsigned) {});
    app::set_restart_hook([](const char*) { throw Restarted(); });
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool once = setup();
    (void)once;
    const std::vector<std::uint8_t> in(data, data + size);  // exact size: reads past it are caught

    // The element search over the input as a payload, for every tag the board looks for.
    for (int tag : {0x01, 0x12, 0x1D, 0x7F, 0x90}) {
        const std::uint8_t* p = search_ie(in.data(), static_cast<std::uint8_t>(tag), static_cast<int>(in.size()));
        if (p && (p < in.data() || p >= in.data() + in.size())) std::abort();
    }
    g_bset_callid = 0;
    g_bdhcp_mode = 1;  // the LAN values of an answer would restart the board: walk them all the same
    try {
        callid_set_ack(0, 0, in.data(), static_cast<int>(in.size()));
    } catch (const Restarted&) {
    }
    set_board_attributes(in.data(), static_cast<int>(in.size()));
    try {
        cmd_restart(0, in.data(), static_cast<int>(in.size()));
    } catch (const Restarted&) {
    }
    // The whole queue message: a type-3 MPPP command whose second block is the input.
    std::vector<std::uint8_t> msg(cslink::kMsgQMaxMsgSize);
    const int n = cslink::ptMsgQWriteParamType3(msg, 1, {}, in);
    if (n > 0) {
        cslink::ptMsgQWriteHeaderAll(msg, 5, cslink::MPPPCmd, static_cast<std::uint16_t>(n));
        msg.resize(4 + static_cast<std::size_t>(n));
        try {
            process_zolan_msg(msg);
        } catch (const Restarted&) {
        }
    }
    return 0;
}
