// The call server's end of the board's transmit queue, for tests of what the web server reports
// to the call server (greeting presence, prompt versions): a private IPC key base, the link
// queues made, and the events the board queued read back.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "app/app_state.h"
#include "link/message_queue.h"
#include "link/typed_queue.h"
#include "platform/ipc_keys.h"

namespace webtest {

struct SentEvent {
    int code = -1;
    std::vector<std::uint8_t> payload;  // from the payload's first byte to the message's end
};

class CallServerQueue {
public:
    CallServerQueue() {
        static std::atomic<std::uint32_t> counter{0};
        platform::set_ipc_key_base((static_cast<std::uint32_t>(::getpid()) << 10) ^ (0x57000000u + counter.fetch_add(1)));
        cslink::remove_link_queues();
        cslink::ptMsgQInitialize();
        rx_ = cslink::ptMsgQOpen(cslink::PROT_TX, cslink::kMsgQModeRecvNoWait, 0);
        g_main_msgq_id[cslink::PROT_TX] = cslink::ptMsgQOpen(cslink::PROT_TX, cslink::kMsgQModeSend, 0);
    }
    ~CallServerQueue() {
        g_main_msgq_id[cslink::PROT_TX] = -1;
        cslink::ptMsgQTerminate();
        cslink::remove_link_queues();
    }
    CallServerQueue(const CallServerQueue&) = delete;
    CallServerQueue& operator=(const CallServerQueue&) = delete;

    // The events queued since the last call, in order.
    std::vector<SentEvent> take() {
        std::vector<SentEvent> out;
        std::uint8_t buf[cslink::kMsgQMaxMsgSize];
        for (;;) {
            const int n = cslink::ptMsgQReceive(rx_, buf);
            if (n <= 0) break;
            std::uint32_t sub = 0;
            cslink::MsgView d1, d2;
            if (cslink::ptMsgQGetParamType3(cslink::MsgView(buf, static_cast<std::size_t>(n)), &sub, &d1, &d2) != 0) continue;
            // A call-server message: its code at byte 6, the payload from byte 9.
            if (d2.size() < 9) continue;
            out.push_back({d2[6], std::vector<std::uint8_t>(d2.begin() + 9, d2.end())});
        }
        return out;
    }
    // Only the codes.
    std::vector<int> codes() {
        std::vector<int> out;
        for (const auto& e : take()) out.push_back(e.code);
        return out;
    }

private:
    int rx_ = -1;
};

}  // namespace webtest
