// Fresh console lines for one test: a private System V key space, COMM line 0 on standard
// input and output, every print and input line closed; and their removal afterwards.
#pragma once

#include "line/pty_harness.h"
#include "platform/ipc_keys.h"
#include "sys/line/line_driver.h"
#include "sys/line/line_multiplexer.h"

namespace test {

inline void fresh_console_lines() {
    platform::set_ipc_key_base(ipc_base_for_this_process());
    line::set_console_device("");
    COMM_Initialize();
    LI_PrnInitialize();
    LI_InpInitialize();
}

inline void remove_console_lines() {
    line::close_all_lines();
    line::comm_shutdown();
}

}  // namespace test
