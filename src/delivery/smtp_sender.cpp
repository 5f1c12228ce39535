/*
 * Runs the SMTP dialogues of all slots on one thread. Each cycle first connects waiting slots, as
 * far as idle voice channels and the dialogue limit allow, then moves each connected slot on by
 * one step. A step reads what the server sent and either acts on the awaited reply or sends the
 * next part of the mail; the slot's state tells which. A wrong reply, a failed command, a closed
 * connection or a time-out goes to end_dialogue(), which closes everything, deletes the message if
 * that was ordered and earned, and frees the slot.
 */
#include "delivery/smtp_sender.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/app_state.h"
#include "app/registration.h"
#include "delivery/base64.h"
#include "delivery/mail_body.h"
#include "delivery/mail_slots.h"
#include "delivery/socket_io.h"
#include "platform/bytes.h"
#include "platform/egress.h"
#include "platform/owned_thread.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vsf/channel_record.h"

// Zero asks the thread to stop. Connecting and sending are given this flag too, besides the loops
// and the pause that test it.
std::atomic<std::uint8_t> gbSUmsWorking{1};
std::atomic<std::uint8_t> g_bSUmsRunning{0};

namespace delivery {
namespace {

constexpr std::size_t kThreadStack = 0x30000;
constexpr int kThreadPriority = 6;

std::atomic<unsigned> g_cycle_ms{kMailCycleMs};
std::mutex g_pause_lock;
std::condition_variable g_pause_cv;
platform::OwnedThread g_SUmsThread;
int g_tos = 0;

long ticks() { return static_cast<long>(vm_timer_ticks.load()); }

// The format must take a long and an int, in that order; trace_state() adds a string.
void trace(const char* fmt, int slot) {
    if (tr1_Flag) mt_printf(fmt, ticks(), slot);
}
void trace_state(const char* fmt, int slot, std::uint32_t state) {
    if (tr1_Flag) mt_printf(fmt, ticks(), slot, ums_state_name(state));
}

bool stopping() { return gbSUmsWorking.load() == 0; }

// Connects the slot's socket; false when the connect failed or took more than 5 s.
bool connect_slot(int slot) {
    SUmsChanRec& s = SUms_Chan[slot];
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Stored before connecting, so that connect_pass() can close the socket when the attempt
    // fails.
    s.socket = fd;
    ::setsockopt(fd, IPPROTO_IP, IP_TOS, &g_tos, sizeof g_tos);
    switch (connect_within(fd, s.server, kConnectTimeout, gbSUmsWorking)) {
        case ConnectResult::connected: return true;
        case ConnectResult::failed:
            if (tr1_Flag) mt_printf("%06ld %02d> connect failed(%d)\r\n", ticks(), slot, errno);
            return false;
        case ConnectResult::timed_out: break;
    }
    trace("%06ld %02d> connect timeout!\r\n", slot);
    return false;
}

void connect_pass() {
    for (int i = 0; i < kMailSlots && !stopping(); ++i) {
        SUmsChanRec& s = SUms_Chan[i];
        if (s.state.load(std::memory_order_acquire) != SUMS_READY) continue;
        // Tested anew for each slot, because a connect earlier in this pass adds a dialogue. A
        // slot held back stays SUMS_READY and is tried again in the next cycle.
        if (check_status_5idles() < kMinIdleVoiceChannels || check_send_file_channel(i) >= kMaxDialogues) continue;
        if (connect_slot(i)) {
            // Drops what the slot's previous dialogue left in the reader; the time-out for the
            // server's greeting starts here as well.
            s.reply.clear();
            s.end_accepted = false;
            set_current_time(&s.step_time);
            s.state.store(SUMS_HELLO, std::memory_order_release);
            continue;
        }
        trace("%06ld %02d> close socket and init structure\r\n", i);
        // SUms_Init_Chan() only forgets the descriptor, so it is closed first. A failed connect
        // ends the order; it is not tried again.
        if (s.socket >= 0) ::close(s.socket);
        SUms_Init_Chan(i);
    }
}

// The reply code a state waits for; 0 for the states that wait for none.
int expected_code(std::uint32_t state) {
    // A state is named after what is sent next, and the code answers what was sent before:
    // SUMS_MAIL_FROM waits for the 235 to the password, SUMS_SND_QUIT for the 250 to the end of
    // data. The caller only tests for 0; on_reply() compares the codes itself, which lets
    // SUMS_EXT_02 take 504 too.
    switch (state) {
        case SUMS_HELLO: return 220;
        case SUMS_EXT_01:
        case SUMS_RCPT_TO:
        case SUMS_SND_DATA:
        case SUMS_SND_QUIT: return 250;
        case SUMS_EXT_02:
        case SUMS_PASSWORD: return 334;
        case SUMS_MAIL_FROM: return 235;
        case SUMS_SND_MAIL_HDR: return 354;
        default: return 0;
    }
}

// Builds the line in the slot's send_buf, overwriting what was there, and cuts it at 1023
// characters. The format must hold exactly one %s. Returns 1 only when the whole line was sent.
int send_line(int slot, const char* fmt, const char* arg) {
    SUmsChanRec& s = SUms_Chan[slot];
    std::snprintf(s.send_buf, sizeof s.send_buf, fmt, arg);
    return ums_send_msg(slot, nullptr);
}

int SUMS_Send_Helo(int slot) { return send_line(slot, "EHLO %s\r\n", app::mail_sender().domain); }
int SUMS_Send_Auth(int slot) { return send_line(slot, "%s\r\n", "AUTH LOGIN"); }
int send_auth_text(int slot, const char* text) {
    char* b64 = base64_encode(reinterpret_cast<const std::uint8_t*>(text), static_cast<int>(std::strlen(text)), nullptr);
    // Without an encoded text this counts as a failed send, which ends the dialogue.
    if (b64 == nullptr) return 0;
    const int sent = send_line(slot, "%s\r\n", b64);
    std::free(b64);
    return sent;
}
int SUMS_Send_MailFrom(int slot) { return send_line(slot, "MAIL FROM: <%s>\r\n", app::mail_sender().address); }
int SUMS_Send_RcptTo(int slot) {
    char to[sizeof SUms_Chan[slot].recipient];
    std::memcpy(to, SUms_Chan[slot].recipient, sizeof to);
    return send_line(slot, "RCPT TO: <%s>\r\n", to);
}
int SUMS_Send_Data(int slot) { return send_line(slot, "%s\r\n", "DATA"); }
// The result is ignored because the slot is closed next in either case.
void SUMS_SendQuit(int slot) { send_line(slot, "%s\r\n", "QUIT"); }

// The order matters: QUIT needs the socket, SUms_End() closes the files before they may be
// removed, and the delete check reads fields that a new order would overwrite. Only then may
// SUMS_IDLE give the slot back to the main thread.
void end_dialogue(int slot) {
    SUMS_SendQuit(slot);
    SUms_End(slot);
    SUMS_CheckDeletOption(slot);
    SUms_Chan[slot].state.store(SUMS_IDLE, std::memory_order_release);
    mail_pause(mail_cycle_ms());
}

// Acts on the reply that a state waited for; false for a mismatch or a failed command.
bool on_reply(int slot, std::uint32_t state, int code) {
    SUmsChanRec& s = SUms_Chan[slot];
    // The command has already gone out when step() is called, as its result is the first argument.
    // The state moves on only after a successful send; false makes the caller end the dialogue.
    auto step = [&](int sent, std::uint32_t next, const char* no_ack) {
        if (!sent) {
            trace(no_ack, slot);
            return false;
        }
        s.state.store(next, std::memory_order_release);
        // After the mail header no reply is awaited until the end of data, and send_step()
        // restarts the clock there.
        if (state != SUMS_SND_MAIL_HDR) set_current_time(&s.step_time);
        return true;
    };
    switch (state) {
        case SUMS_HELLO:
            return code == 220 && step(SUMS_Send_Helo(slot), SUMS_EXT_01, "%06ld %02d> no ack - Helo\r\n");
        case SUMS_EXT_01:
            if (code != 250) return false;
            // Both texts are needed for a login; otherwise the dialogue goes straight to MAIL FROM
            // and skips the AUTH states.
            if (s.auth_user[0] && s.auth_password[0])
                return step(SUMS_Send_Auth(slot), SUMS_EXT_02, "%06ld %02d> no ack - Auth\r\n");
            return step(SUMS_Send_MailFrom(slot), SUMS_RCPT_TO, "%06ld %02d> no ack - MailFrom\r\n");
        case SUMS_EXT_02:
            if (code == 334) return step(send_auth_text(slot, s.auth_user), SUMS_PASSWORD, "%06ld %02d> no ack - usr\r\n");
            // With 504 the server says it does not support this login method, so the mail is tried
            // without one.
            return code == 504 && step(SUMS_Send_MailFrom(slot), SUMS_RCPT_TO, "%06ld %02d> no ack - MailFrom 504\r\n");
        case SUMS_PASSWORD:
            return code == 334 &&
                   step(send_auth_text(slot, s.auth_password), SUMS_MAIL_FROM, "%06ld %02d> no ack - pwd\r\n");
        case SUMS_MAIL_FROM:
            return code == 235 && step(SUMS_Send_MailFrom(slot), SUMS_RCPT_TO, "%06ld %02d> no ack - MailFrom 235\r\n");
        case SUMS_RCPT_TO:
            return code == 250 && step(SUMS_Send_RcptTo(slot), SUMS_SND_DATA, "%06ld %02d> no ack - RcptTo\r\n");
        case SUMS_SND_DATA:
            return code == 250 && step(SUMS_Send_Data(slot), SUMS_SND_MAIL_HDR, "%06ld %02d> no ack - DATA\r\n");
        case SUMS_SND_MAIL_HDR:
            return code == 354 &&
                   step(SUMS_Send_MailHdr(slot), SUMS_SND_SUB_MAIL_HDR, "%06ld %02d> no ack - MailHdr\r\n");
        default:
            return false;
    }
}

// The states that send without waiting for a reply.
void send_step(int slot, std::uint32_t state) {
    SUmsChanRec& s = SUms_Chan[slot];
    switch (state) {
        case SUMS_SND_SUB_MAIL_HDR:
            // All outcomes except an opened attachment lead to SUMS_SND_END, so the closing
            // boundary is still attempted after a failed text part.
            if (!SUMS_Send_SubMailHdr(slot)) {
                s.state.store(SUMS_SND_END, std::memory_order_release);
                trace("%06ld %02d> SubMailHdr\r\n", slot);
            } else if (s.attach != 1 || !open_attachment(slot)) {
                s.state.store(SUMS_SND_END, std::memory_order_release);
            } else {
                s.state.store(SUMS_SND_FILE, std::memory_order_release);
            }
            break;
        case SUMS_SND_FILE:
            // One chunk per step, so the other slots get their turn between the chunks of a long
            // message.
            if (!SUMS_SendData(slot)) s.state.store(SUMS_SND_END, std::memory_order_release);
            break;
        case SUMS_SND_END: {
            const int sent = SUMS_SendBoundaryEnd(slot);
            s.state.store(SUMS_SND_QUIT, std::memory_order_release);
            // After a failed send the clock is left alone, so the time-out in SUMS_SND_QUIT still
            // counts from the DATA command.
            if (sent) set_current_time(&s.step_time);
            if (tr1_Flag) mt_printf("%06ld %02d> SUMS_SND_END (%d)\r\n", ticks(), slot, sent);
            break;
        }
        default:
            break;
    }
}

void step_pass() {
    for (int i = 0; i < kMailSlots && !stopping(); ++i) {
        const std::uint32_t st = SUms_Chan[i].state.load(std::memory_order_acquire);
        if (st == SUMS_IDLE) continue;
        // A slot can be SUMS_READY here in normal running: connect_pass() held it back, or its
        // order arrived after that pass.
        if (st == SUMS_READY) {
            if (tr1_Flag) mt_printf("qvdebug : error case \r\n");
            continue;
        }
        sums_process_mail(i);
    }
}

}  // namespace

void set_mail_cycle_ms(unsigned ms) { g_cycle_ms = ms; }
unsigned mail_cycle_ms() { return g_cycle_ms; }

void mail_pause(unsigned ms) {
    if (ms == 0) return;
    std::unique_lock l(g_pause_lock);
    // The condition ends the wait early on a stop, and at once when the stop came before the wait.
    g_pause_cv.wait_for(l, std::chrono::milliseconds(ms), [] { return stopping(); });
}

// Connecting first lets a new dialogue take its first step in the same cycle.
void sums_cycle() {
    connect_pass();
    step_pass();
}

}  // namespace delivery

using namespace delivery;

namespace {

void SUmsThread() {
    setthreadname("SUmsThread");
    while (gbSUmsWorking.load()) {
        sums_cycle();
        mail_pause(mail_cycle_ms());
    }
    // On a stop, open dialogues are closed without QUIT. The states stay as they are until
    // SUms_Reset_All() at the next start.
    for (int i = 0; i < kMailSlots; ++i) SUms_End(i);
    delthreadname(0);
}

void stop_working() {
    {
        // Changing the flag under the lock keeps the wake-up from falling between the thread's
        // test and its sleep, where it would be missed for a full pause.
        std::lock_guard l(g_pause_lock);
        gbSUmsWorking = 0;
    }
    g_pause_cv.notify_all();
}

}  // namespace

int SUmsThreadStart() {
    if (g_bSUmsRunning.load()) return 1;
    // An earlier stop left this at 0, and the new thread would end at once without it.
    gbSUmsWorking = 1;
    // Before the thread runs, so that an order given right after the start is kept.
    g_tos = g_ucDSCP * 4;
    SUms_Reset_All();
    const bool ok = g_SUmsThread.start({.name = "SUmsThread", .stack = kThreadStack, .priority = kThreadPriority},
                                       SUmsThread, stop_working) == 0;
    g_bSUmsRunning = ok ? 1 : 0;
    return g_bSUmsRunning;
}

void SUmsThreadStop() {
    if (!g_bSUmsRunning.load()) return;
    g_SUmsThread.stop();
    g_bSUmsRunning = 0;
}

void sums_process_mail(int slot) {
    SUmsChanRec& s = SUms_Chan[slot];
    const std::uint32_t state = s.state.load(std::memory_order_acquire);
    trace_state("%06ld %02d> %s\r\n", slot, state);

    // What the server sent since the last step; a bounded number of reads per step.
    bool closed = false;
    std::uint8_t buf[kReplyReceive + 1];
    for (int reads = 0; reads < 8; ++reads) {
        const ssize_t n = ::recv(s.socket, buf, kReplyReceive, MSG_DONTWAIT);
        if (n > 0) {
            s.reply.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
            continue;
        }
        // Zero bytes means the server closed its side. EAGAIN and EWOULDBLOCK mean nothing more
        // has arrived, and EINTR just leaves the rest for the next step.
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
    }

    const int expected = expected_code(state);
    if (expected == 0) {
        // Nothing is awaited here: what came in is dropped, but a closed connection ends it.
        s.reply.clear();
        if (closed) {
            if (state == SUMS_SND_FILE) mt_printf("%02d> socket closed! (sending file)\r\n\r\n", slot);
            trace_state("%06ld %02d> %s : false\r\n", slot, state);
            end_dialogue(slot);
            return;
        }
        send_step(slot, state);
        return;
    }
    // Checked before closed, so a final reply that arrives together with the close still counts.
    // One reply is handled per step.
    if (s.reply.has_reply()) {
        const int code = s.reply.take();
        if (state == SUMS_SND_QUIT && code == 250) {
            // Must be set before end_dialogue(), whose delete check requires it.
            s.end_accepted = true;
            trace("%06ld %02d> QUIT 250\r\n", slot);
            end_dialogue(slot);
            return;
        }
        if (!on_reply(slot, state, code)) {
            trace_state("%06ld %02d> %s : false\r\n", slot, state);
            end_dialogue(slot);
        }
        return;
    }
    if (closed) {
        trace_state("%06ld %02d> %s : false\r\n", slot, state);
        end_dialogue(slot);
        return;
    }
    if (check_timeout(s.step_time, kReplyTimeout)) {
        trace_state("%06ld %02d> time out!! (%s)\r\n", slot, state);
        end_dialogue(slot);
    }
}

// May send fewer bytes than asked, since it does not wait. MSG_NOSIGNAL turns a broken connection
// into an error return instead of a SIGPIPE that could end the process.
long ums_safe_send(int socket, const void* buffer, std::size_t length, int flags) {
    if (!check_socket_connection(socket)) return -1;
    return ::send(socket, buffer, length, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
}

int check_socket_connection(int socket) { return socket_connected(socket); }

int ums_send_bytes(int slot, const char* data, std::size_t length) {
    return send_whole(SUms_Chan[slot].socket, data, length, kSendStallTimeout, gbSUmsWorking) ? 1 : 0;
}

// Sends up to the first NUL in send_buf. lastResult, when given, receives the number of
// characters, or -1 on failure.
int ums_send_msg(int slot, int* lastResult) {
    const SUmsChanRec& s = SUms_Chan[slot];
    const int ok = ums_send_bytes(slot, s.send_buf, std::strlen(s.send_buf));
    if (lastResult != nullptr) *lastResult = ok ? static_cast<int>(std::strlen(s.send_buf)) : -1;
    return ok;
}

void SUms_End(int slot) {
    SUmsChanRec& s = SUms_Chan[slot];
    if (s.msg_fd >= 0) VmFileClose(s.msg_fd);
    if (s.pre_fd >= 0) VmFileClose(s.pre_fd);
    if (s.socket >= 0) ::close(s.socket);
    // The -1 values keep a second call from closing descriptors that may by then belong to
    // something else. The state is left to the caller.
    s.msg_fd = s.pre_fd = s.socket = -1;
    s.auth_user[0] = s.auth_password[0] = 0;
    trace("%06ld %02d> end of ums \r\n", slot);
}

void SUMS_CheckDeletOption(int slot) {
    SUmsChanRec& s = SUms_Chan[slot];
    if (s.attach == 1) {
        // Only a mail the server took: the attachment went out whole and the end of data was
        // accepted.
        if (s.delete_flag == 1 && s.send_result == 2 && s.end_accepted) {
            // The preamble file is removed only when there is one: the path is neither empty nor
            // the marker for no preamble.
            if (std::memcmp(s.pre_path, vsf::kNoPreamble, sizeof vsf::kNoPreamble) != 0 && s.pre_path[0] != 0) {
                VmFileRemove(s.pre_path);
                if (tr1_Flag) mt_printf("%06ld %02d> pre - %s : removed\r\n", ticks(), slot, s.pre_path);
            }
            VmFileRemove(s.msg_path);
            if (tr1_Flag) mt_printf("%06ld %02d> usr - %s : removed\r\n", ticks(), slot, s.msg_path);
            SUMS_SendDeleteEvt(s.channel, s.msg_no, s.callee_phys);
        } else if (tr1_Flag) {
            mt_printf("%06ld %02d> e-mail sending result : %d,  delete option : %d, msgno : %d\r\n", ticks(), slot,
                      s.send_result, s.delete_flag, s.msg_no);
        }
    }
    // Cleared on each path, so no result carries over to the slot's next mail.
    s.send_result = 0;
    s.attach = 0;
    s.delete_flag = 0;
    s.end_accepted = false;
}

void SUMS_SendDeleteEvt(int channel, std::uint16_t msg_no, std::uint16_t callee_phys) {
    // The payload is a 1, then both numbers with the high byte first: message 258 for callee 7
    // gives 01 01 02 00 07.
    std::uint8_t p[5] = {1};
    bytes::put_be16(p, 1, msg_no);
    bytes::put_be16(p, 3, callee_phys);
    send_mail_event(channel, kEvtMailDeleted, p);
}
