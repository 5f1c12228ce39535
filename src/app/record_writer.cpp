/*
 * Handles the receiving side of a recording and the DSP library's callbacks. An incoming frame is
 * matched to channels by connection id and passed through write_msg_buf to append_received_frame,
 * while a separate thread polls the channels and calls rx_stop_record for one whose stop mark is
 * set. RecordThreadStart and record_thread_stop must be called from one thread, as
 * g_record_thread_running has no lock.
 */
#include "app/record_writer.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "app/board_control.h"
#include "app/dsp_glue.h"
#include "app/pass_through.h"
#include "app/voice_channel.h"
#include "platform/bytes.h"
#include "sys/boot_env.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vapi/gtl_message.h"

std::atomic<std::uint8_t> gbRecordMsg{1};

namespace {

constexpr std::size_t kRecordStack = 65536;
constexpr int kRecordPriority = 20;

pthread_t g_RecordMsgThread;
bool g_record_thread_running = false;  // owner: the thread that starts and stops it

void* record_thread_body(void*) {
    setthreadname("_RecordMsgThread");
    // Clears marks left from before the start, so that an old one cannot stop a new recording.
    for (auto& c : vsf_chan) c.stop = 0;
    while (gbRecordMsg != 0) {
        for (int ch = 0; ch < app::kChannels; ++ch) {
            if (vsf_chan[ch].rx_flag == 1 && vsf_chan[ch].stop == 1)
                if (const auto f = app::voice_engine_hooks().rx_stop_record) f(ch);
        }
        app::sleep_ms(app::kRecordThreadStepMs);
    }
    delthreadname(0);
    return nullptr;
}

}  // namespace

namespace app {

void record_thread_stop() {
    if (!g_record_thread_running) return;
    gbRecordMsg = 0;
    pthread_join(g_RecordMsgThread, nullptr);
    g_record_thread_running = false;
    // Set back only after the join: any earlier, the thread could miss the 0 and the join would
    // never return.
    gbRecordMsg = 1;
}

}  // namespace app

int app_mm_fcdRxHandle(std::uint32_t connection_id, GtlMsg* msg) {
    // The loop does not stop at the first match, so each channel holding this id gets the frame; a
    // frame with an unknown id is dropped.
    for (int ch = 0; ch < app::kChannels; ++ch)
        if (g_uiConId[ch] == static_cast<std::int32_t>(connection_id)) write_msg_buf(ch, connection_id, msg);
    return 0;
}

void write_msg_buf(int channel, std::uint32_t connection_id, const GtlMsg* msg) {
    if (!app::valid_voice_channel(channel) || msg == nullptr) return;
    if (g_uiConId[channel] != static_cast<std::int32_t>(connection_id)) return;
    app::append_received_frame(channel, vapi::msg_bytes(*msg));
}

void app_mm_fcdHandleAck(std::uint32_t, int ok) {
    if (ok == 1) return;
    mt_printf("mm_fcdHandleAck: Fail \r\n");
    app::sleep_ms(app::kAckFailPauseMs);
}

void app_mm_fcdMemFull() {
    // Marks only: the feeders end their plays at their next step, off this thread.
    for (auto& c : vsf_chan)
        if (c.tx_flag == 1) c.end_requested = 1;
}

void record_connect_voice(int channel) { Set_PassThru_Cmd(channel, app::rows::kVoiceEnable); }

void mm_set_channel_record(int channel) {
    if (!app::valid_voice_channel(channel)) return;
    record_connect_voice(channel);
    vsf_chan[channel].seq = 0;
    set_flow_control_disable(channel);
    set_channel_mode_to_record(channel);
}

int RecordThreadStart() {
    if (g_record_thread_running) return 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kRecordStack);
    sched_param p{};
    p.sched_priority = kRecordPriority;
    pthread_attr_setschedparam(&attr, &p);
    gbRecordMsg = 1;
    const int rc = tc_pthread_create(&g_RecordMsgThread, &attr, record_thread_body, nullptr, "_RecordMsgThread");
    pthread_attr_destroy(&attr);
    // A failed start leaves the flag false, so a later call tries again and record_thread_stop has
    // nothing to join.
    g_record_thread_running = rc == 0;
    return rc;
}
