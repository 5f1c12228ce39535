// Catches what the module under test logs: opens print line 0 (nothing drains it while no
// line pump runs) and hands back the texts queued on it.
#pragma once

#include <string>
#include <vector>

#include "line/pty_harness.h"
#include "platform/ipc_keys.h"
#include "sys/line/line_driver.h"
#include "sys/line/line_multiplexer.h"

namespace test {

class LogCapture {
public:
    LogCapture() {
        platform::set_ipc_key_base(ipc_base_for_this_process());
        line::set_console_device("");
        COMM_Initialize();
        LI_PrnInitialize();
        LI_InpInitialize();
        ok_ = LI_OpenPrint(0, 0, 16384, 1) == 0;
    }
    ~LogCapture() {
        line::close_all_lines();
        line::comm_shutdown();
    }
    bool ok() const { return ok_; }
    // Every text queued since the last call, oldest first.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        char buf[kPrnMaxText];
        for (int n; (n = LI_GetStringPrn(0, buf, sizeof buf)) > 0;) out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }

private:
    bool ok_ = false;
};

}  // namespace test
