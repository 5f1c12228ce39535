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
    gbRecordMsg = 1;
}

}  // namespace app

int app_mm_fcdRxHandle(std::uint32_t connection_id, GtlMsg* msg) {
    for (int ch = 0; ch < app::kChannels; ++ch)
        if (g_uiConId[ch] == static_cast<std::int32_t>(connection_id)) write_msg_buf(ch, connection_id, msg);
    return 0;
}

void write_msg_buf(int channel, std::uint32_t connection_id, const GtlMsg* msg) {
    if (!app::valid_voice_channel(channel) || msg == nullptr) return;
    if (g_uiConId[channel] != static_cast<std::int32_t>(connection_id)) return;
    VsfChan& c = vsf_chan[channel];
    if (c.rx_flag != 1) return;  // a stopped recording takes nothing more
    std::lock_guard<std::recursive_mutex> hold(c.record_lock);
    if (c.rx_flag != 1) return;
    const auto& h = app::voice_engine_hooks();
    const std::uint64_t free_kb = h.drv_free_memory_size ? h.drv_free_memory_size(c.drive) : 0;
    if (free_kb <= app::kRecordDriveFullKb) {
        c.stop = 1;
        return;
    }
    const auto b = vapi::msg_bytes(*msg);
    if (b.size() < app::kSpeechAt) return;
    c.ind_word = bytes::get_le16(b, 4);
    const std::size_t carried = std::min<std::size_t>(b.size(), std::max<std::size_t>(b[0], app::kSpeechAt)) - app::kSpeechAt;
    const std::size_t n = std::min<std::size_t>(bytes::get_le16(b, 18), carried);
    const std::uint8_t* speech = b.data() + app::kSpeechAt;
    const std::size_t pos = static_cast<std::size_t>(c.buf_pos);
    if (pos + n < app::kRecordBlock) {
        std::memcpy(c.buf + pos, speech, n);
        c.buf_pos = static_cast<std::int32_t>(pos + n);
        return;
    }
    const std::size_t first = app::kRecordBlock - pos;
    std::memcpy(c.buf + pos, speech, first);
    const int written = VmFileWrite(c.fd, static_cast<int>(app::kRecordBlock), c.buf);
    const std::size_t rest = n - first;
    std::memcpy(c.buf, speech + first, rest);
    c.buf_pos = static_cast<std::int32_t>(rest);
    if (written != static_cast<int>(app::kRecordBlock))
        mt_printf("ch : %d, wlen : %d, lencnt : %d \r\n", channel, written, static_cast<int>(rest));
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
    g_record_thread_running = rc == 0;
    return rc;
}
