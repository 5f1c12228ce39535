/*
 * Carries console bytes between the program and the COMM lines through one System V message queue
 * per line. Text to be shown is queued by LI_PutStringPrn or LI_PutCharPrn and drained by
 * LI_PrintAll to the print line's target; typed characters travel the other way, from the COMM
 * source through LI_PutCharAll into the queue that LI_GetCharInput reads. Opening, closing and
 * redirecting lines run under one mutex per side, while the send and receive paths test the atomic
 * target or source without it. A line carries nothing until it has been opened.
 */
#include "sys/line/line_multiplexer.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sys/data_socket.h"
#include "sys/line/line_driver.h"
#include "sys/logger.h"

// Constant-initialised: a text logged before anything else has run (even from another static
// initialiser) finds every line closed and is dropped.
constinit PrnDrv g_PrnDrv[kPrintLines];
constinit InpDrv g_InpDrv[kInputLines];
UdpTrace gUdpTrc = {0, -1};
// -1 stands for no trace queue; the queue is only removed when this id is 0 or more.
int piUdpTrc = -1;
long piTypeUdpTrc = 0;

namespace {

constexpr std::uint32_t kUdpTraceBytes = 160;

// Taken before a print line's own lock, as in LI_OpenPrint and LI_ClosePrint; taking the two in
// the opposite order could deadlock.
std::mutex smPrn;
// Taken before an input line's pending_lock, never after it.
std::mutex smInp;

// The queue calls need the type first and count only the text behind it, so the size passed for
// this message is 1.
struct CharMessage {
    long mtype;
    char mtext[1];
};

bool print_in_range(int line) { return line >= 0 && line < kPrintLines; }
bool input_in_range(int line) { return line >= 0 && line < kInputLines; }

// The exchange hands the id to one caller only, so closing a line twice cannot remove a queue
// twice. Removal also wakes a thread waiting in msgsnd on that queue, with an error.
void remove_queue(std::atomic<int>& q) {
    int id = q.exchange(-1);
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
}

// Under smPrn.
void close_print_locked(PrnDrv& p) {
    // Waits for a writer that is still filling the buffer, which is freed below.
    std::lock_guard g(p.lock);
    p.target = kPrnLineClosed;
    p.backup = kPrnLineClosed;
    p.accept = 0;
    p.output = 0;
    p.blocking = 0;
    p.capacity = 0;
    remove_queue(p.queue);
    p.buffer.reset();
}

// Under smInp.
void close_input_locked(InpDrv& d) {
    // The source goes first, so that a pump or reader testing it from here on turns away before
    // the queue is removed. The hand-over count is left as it is and runs on when the line is
    // opened again.
    d.source = kInpLineClosed;
    d.previous = kInpLineClosed;
    d.accept = 0;
    d.read = 0;
    d.blocking = 0;
    d.lock = 0;
    d.capacity = 0;
    remove_queue(d.queue);
    std::lock_guard g(d.pending_lock);
    d.has_pending = false;
}

// ORing can only set bits and ANDing can only clear them; any other operation changes nothing.
// With operation 1, a value of 0 clears the flag and 1 keeps it, so a caller who wants to clear
// one of several flags passes 1 for the others.
void apply_flag(std::atomic<std::uint8_t>& flag, int value, int operation) {
    const auto v = static_cast<std::uint8_t>(value);
    if (operation == 0) flag = static_cast<std::uint8_t>(flag | v);
    else if (operation == 1) flag = static_cast<std::uint8_t>(flag & v);
}

// Sends one character without waiting: 1 queued, 0 queue full, -1 failed otherwise.
int send_char_nowait(const InpDrv& d, unsigned char c) {
    CharMessage m{d.type.load(), {static_cast<char>(c)}};
    // A full queue gives EAGAIN, which the caller may retry; any other error, such as a removed
    // queue, is final for this character.
    if (msgsnd(d.queue.load(), &m, 1, IPC_NOWAIT) == 0) return 1;
    return (errno == EAGAIN) ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------- print side

long LI_PrnInitialize() {
    std::lock_guard g(smPrn);
    for (auto& p : g_PrnDrv) close_print_locked(p);
    gUdpTrc = {0, -1};
    // On a repeated call the earlier trace queue is removed first, since its id is overwritten
    // below.
    if (piUdpTrc >= 0) msgctl(piUdpTrc, IPC_RMID, nullptr);
    const std::uint32_t key = seed_genMsgKey();
    piTypeUdpTrc = static_cast<long>(seed_genMsgType());
    piUdpTrc = sys::create_board_queue(key, kUdpTraceBytes);
    install_log_lines({LI_PutStringPrn, LI_PutCharPrn, LI_GetCharInput, LI_ResetInput});
    return piTypeUdpTrc;
}

int LI_OpenPrint(int line, int comm_line, std::uint32_t capacity, int blocking) {
    if (!print_in_range(line) || comm_line < 0) return -1;
    std::lock_guard g(smPrn);
    PrnDrv& p = g_PrnDrv[line];
    if (p.target >= 0) return -1;
    const std::uint32_t key = seed_genMsgKey();
    const long type = static_cast<long>(seed_genMsgType());
    const int q = sys::create_board_queue(key, capacity);
    std::lock_guard lg(p.lock);
    p.buffer = std::make_unique<LineMessage>();
    p.type = type;
    p.queue = q;
    p.capacity = capacity;
    p.backup = kPrnLineClosed;
    p.accept = 1;
    p.output = 1;
    p.blocking = static_cast<std::uint8_t>(blocking & 0xFF);
    // Set last: writers test the target without smPrn, and must find the line closed until its
    // queue, type and buffer are in place.
    p.target = comm_line;
    return 0;
}

// Text still waiting in the queue is lost with it.
int LI_ClosePrint(int line) {
    if (!print_in_range(line)) return -1;
    std::lock_guard g(smPrn);
    if (g_PrnDrv[line].target < 0) return -1;
    close_print_locked(g_PrnDrv[line]);
    return 0;
}

int LI_GetPrintLine(int line) {
    if (!print_in_range(line)) return kPrnLineClosed;
    return g_PrnDrv[line].target;
}

// Returns the previous COMM line and keeps it as the backup, one step deep: going from 0 to 3 and
// then to 5 leaves 3 as the backup, not 0. The queue stays, so text already waiting comes out on
// the new line.
int LI_ChangePrintLine(int line, int comm_line) {
    // A negative COMM line would read as a closed line whose queue nobody removes.
    if (!print_in_range(line) || comm_line < 0) return -1;
    std::lock_guard g(smPrn);
    PrnDrv& p = g_PrnDrv[line];
    const int old = p.target;
    if (old < 0) return -1;
    p.backup = old;
    p.target = comm_line;
    return old;
}

void LI_ChangeAllPrintLine(int comm_line) {
    if (comm_line < 0 || comm_line > 9) return;
    std::lock_guard g(smPrn);
    for (auto& p : g_PrnDrv) {
        const int t = p.target;
        if (t < 0) continue;
        p.backup = t;
        p.target = comm_line;
    }
}

// Uses the backup up, so a second call does nothing until a line is redirected again.
void LI_RecoverBackupPrintLine() {
    std::lock_guard g(smPrn);
    for (auto& p : g_PrnDrv) {
        const int b = p.backup;
        if (b == kPrnLineClosed || p.target < 0) continue;
        p.target = b;
        p.backup = kPrnLineClosed;
    }
}

void LI_ChangePrintState(int line, int output, int accept, int blocking, int operation) {
    if (!print_in_range(line)) return;
    std::lock_guard g(smPrn);
    PrnDrv& p = g_PrnDrv[line];
    if (p.target < 0) return;
    apply_flag(p.output, output, operation);
    apply_flag(p.accept, accept, operation);
    apply_flag(p.blocking, blocking, operation);
}

// Only the output is held: writers may go on queueing until the queue is full, and the text
// appears after LI_EnablePrintLine. An except_line outside the table, such as -1, spares no line.
void LI_DisablePrintLine(int comm_line, int except_line) {
    std::lock_guard g(smPrn);
    for (int i = 0; i < kPrintLines; ++i) {
        if (i != except_line && g_PrnDrv[i].target == comm_line && comm_line >= 0) {
            g_PrnDrv[i].output = 0;
        }
    }
}

void LI_EnablePrintLine(int comm_line, int except_line) {
    std::lock_guard g(smPrn);
    for (int i = 0; i < kPrintLines; ++i) {
        if (i != except_line && g_PrnDrv[i].target == comm_line && comm_line >= 0) {
            g_PrnDrv[i].output = 1;
        }
    }
}

int LI_PutStringPrn(int line, const char* text, int len) {
    if (!print_in_range(line) || text == nullptr || len <= 0) return 0;
    PrnDrv& p = g_PrnDrv[line];
    if (p.target < 0) return 0;
    std::lock_guard g(p.lock);  // released on every path
    // Tested again under the lock, because the line may have been closed while this writer waited
    // for it.
    if (p.target < 0 || !p.accept || !p.buffer) return 0;
    // One message never exceeds the line's capacity nor the pump's buffer.
    const int limit = static_cast<int>(std::min<std::uint32_t>(p.capacity, kPrnMaxText));
    len = std::min(len, limit);
    if (len <= 0) return 0;
    const int q = p.queue;
    msqid_ds ds{};
    if (msgctl(q, IPC_STAT, &ds) != 0) return 0;
    const long room = ds.msg_qbytes > ds.msg_cbytes ? static_cast<long>(ds.msg_qbytes - ds.msg_cbytes) : 0;
    std::memcpy(p.buffer->mtext, text, static_cast<size_t>(len));
    if (room < len) {
        // Too little room even for the three-byte cut mark, so nothing is queued.
        if (room < 3) return 0;
        // With 10 bytes to send and room for 5, two bytes of text go out, followed by the three of
        // the mark, and 5 is returned.
        len = static_cast<int>(room);
        p.buffer->mtext[len - 3] = '~';
        p.buffer->mtext[len - 2] = '\n';
        p.buffer->mtext[len - 1] = '\r';
    }
    p.buffer->mtype = p.type;
    // A character sender waiting outside the lock may have taken the room measured above; the text
    // is then dropped rather than waited for.
    if (msgsnd(q, p.buffer.get(), static_cast<size_t>(len), IPC_NOWAIT) != 0) return 0;
    return len;
}

// Returns 1 when queued, 0 when the line does not accept or the send failed, and -1 when the line
// is closed.
int LI_PutCharPrn(int line, int c) {
    if (!print_in_range(line)) return -1;
    PrnDrv& p = g_PrnDrv[line];
    if (p.target < 0) return -1;
    std::unique_lock g(p.lock);
    if (p.target < 0) return -1;
    if (!p.accept) return 0;
    CharMessage m{p.type.load(), {static_cast<char>(c & 0xFF)}};
    // The id is copied, as is the type in the message, so the wait below needs nothing from the
    // line once its lock is released.
    const int q = p.queue;
    int rc = msgsnd(q, &m, 1, IPC_NOWAIT);
    if (rc != 0 && errno == EAGAIN && p.blocking) {
        // Wait for room without the line's lock: writers of text must never wait behind it.
        g.unlock();
        // A signal only restarts the wait. Closing the line removes the queue, which ends the wait
        // with another error.
        do {
            rc = msgsnd(q, &m, 1, 0);
        } while (rc != 0 && errno == EINTR);
    }
    if (rc == 0) return 1;
    // Written straight to stdout, since the logger is itself connected to this function.
    std::fputs("------- error\n\r", stdout);
    std::fflush(stdout);
    return 0;
}

// Takes no lock: if the line is closed meanwhile, the receive fails and 0 is returned. While
// output is held, the texts stay queued.
int LI_GetStringPrn(int line, char* out, int size) {
    if (!print_in_range(line)) return -1;
    PrnDrv& p = g_PrnDrv[line];
    if (p.target < 0) return -1;
    if (!p.output || out == nullptr || size <= 0) return 0;
    LineMessage m;
    const size_t want = static_cast<size_t>(std::min(size, kPrnMaxText));
    // MSG_NOERROR: a longer message is cut to the buffer, never left blocking the queue.
    ssize_t n = msgrcv(p.queue, &m, want, p.type, IPC_NOWAIT | MSG_NOERROR);
    if (n <= 0) return 0;
    std::memcpy(out, m.mtext, static_cast<size_t>(n));
    return static_cast<int>(n);
}

int LI_PrintAll() {
    LI_PrintUdpTraceEvt();
    char buf[kPrnMaxText];
    int printed = 0;
    for (int i = 0; i < kPrintLines; ++i) {
        if (g_PrnDrv[i].target < 0) continue;
        // The limit keeps one busy line from starving the others: of ten waiting texts, seven go
        // out now and three on the next pass.
        for (int k = 0; k < kPrnTextsPerPass; ++k) {
            const int n = LI_GetStringPrn(i, buf, sizeof buf);
            if (n <= 0) break;
            COMM_Put_String(g_PrnDrv[i].target, buf, n);
            LI_PrintUdpTraceData();
            printed = 1;
        }
    }
    return printed;
}

void LI_PrintUdpTraceData() {}
void LI_PrintUdpTraceEvt() {}
int LI_PrintInitUdpTrace() { return 0; }
int LI_PrintSetupUdpTrace(std::uint32_t, std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t) {
    return 0;
}
int LI_PrintGetUdpTrace() { return gUdpTrc.enabled; }

void li_PrintMutexInit() {}  // a process-wide mutex, ready from the start
// The mutex is not recursive: a thread holding it must not call functions that take it, such as
// LI_OpenPrint or LI_ChangePrintLine, or it blocks itself.
void li_PrintMutexLock() { smPrn.lock(); }
void li_PrintMutexUnlock() { smPrn.unlock(); }

// ---------------------------------------------------------------- input side

void LI_InpInitialize() {
    std::lock_guard g(smInp);
    for (auto& d : g_InpDrv) close_input_locked(d);
}

int LI_OpenInput(int line, int comm_line, std::uint32_t capacity, int blocking) {
    if (!input_in_range(line) || comm_line < 0) return -1;
    std::lock_guard g(smInp);
    InpDrv& d = g_InpDrv[line];
    if (d.source != kInpLineClosed) return -1;
    // Two accepting lines on one COMM line would each take part of the typed characters.
    if (li_CheckInpId(line, comm_line)) return -1;
    const std::uint32_t key = seed_genMsgKey();
    d.type = static_cast<long>(seed_genMsgType());
    d.queue = sys::create_board_queue(key, capacity);
    d.capacity = capacity;
    d.previous = kInpLineClosed;
    d.accept = 1;
    d.read = 1;
    d.blocking = static_cast<std::uint8_t>(blocking & 0xFF);
    d.lock = 0;
    {
        std::lock_guard pg(d.pending_lock);
        d.has_pending = false;
    }
    // Set last, so the pump does not touch the line before its queue is ready.
    d.source = comm_line;
    return 0;
}

int LI_CloseInput(int line) {
    if (!input_in_range(line)) return -1;
    std::lock_guard g(smInp);
    if (g_InpDrv[line].source == kInpLineClosed) return -1;
    close_input_locked(g_InpDrv[line]);
    return 0;
}

int LI_GetIputLine(int line) {
    if (!input_in_range(line)) return kInpLineClosed;
    return g_InpDrv[line].source;
}

// Characters already queued stay readable after the change. It is refused when another accepting
// line already reads the new COMM line.
int LI_ChangeIputLine(int line, int comm_line) {
    if (!input_in_range(line) || comm_line < 0) return kInpLineClosed;
    std::lock_guard g(smInp);
    if (li_CheckInpId(line, comm_line)) return -1;
    InpDrv& d = g_InpDrv[line];
    const int old = d.source;
    if (old == kInpLineClosed) return kInpLineClosed;
    d.previous = old;
    d.source = comm_line;
    // Changing back counts as well: a line locked at count 4 and redirected there and back stands
    // at 6, and still reads as closed to the session that locked it.
    ++d.hand_overs;
    return old;
}

void LI_ChangeInputState(int line, int read, int accept, int blocking, int operation) {
    if (!input_in_range(line)) return;
    std::lock_guard g(smInp);
    InpDrv& d = g_InpDrv[line];
    if (d.source == kInpLineClosed) return;
    apply_flag(d.read, read, operation);
    apply_flag(d.accept, accept, operation);
    apply_flag(d.blocking, blocking, operation);
}

int LI_LockInputLine(int line) {
    if (!input_in_range(line)) return -1;
    std::lock_guard g(smInp);
    InpDrv& d = g_InpDrv[line];
    const int src = d.source;
    if (src == kInpLineClosed) return -1;
    for (int j = 0; j < kInputLines; ++j) {
        // Only one line per source may be locked. Locking the same line again succeeds and renews
        // the recorded count.
        if (j != line && g_InpDrv[j].source == src && g_InpDrv[j].lock) return -1;
    }
    d.lock = 1;
    d.locked_hand_overs = d.hand_overs.load();
    return 0;
}

int LI_UnlockInputLine(int line) {
    if (!input_in_range(line)) return -1;
    std::lock_guard g(smInp);
    InpDrv& d = g_InpDrv[line];
    if (d.source == kInpLineClosed) return -1;
    d.lock = 0;
    return 0;
}

unsigned LI_GetHandOvers(int line) { return input_in_range(line) ? g_InpDrv[line].hand_overs.load() : 0; }

unsigned LI_GetLockedHandOvers(int line) {
    return input_in_range(line) ? g_InpDrv[line].locked_hand_overs.load() : 0;
}

int LI_GetInputMode(int line) {
    if (!input_in_range(line)) return -1;
    const InpDrv& d = g_InpDrv[line];
    if (d.source == kInpLineClosed) return -1;
    return d.lock;
}

int LI_PutCharInput(int line) {
    if (!input_in_range(line)) return 0;
    InpDrv& d = g_InpDrv[line];
    const int src = d.source;
    if (src == kInpLineClosed) return -2;
    std::lock_guard g(d.pending_lock);
    // The pump never waits: a character the full queue could not take is tried again first
    // on the next pass, so typed input keeps its order.
    if (d.has_pending) {
        const int r = send_char_nowait(d, d.pending);
        // While the held character still finds no room, nothing new is read from the COMM line.
        if (r == 0) return 0;
        d.has_pending = false;
        return r == 1 ? 1 : 0;
    }
    unsigned char c;
    if (COMM_Get_Char(src, &c) != 1) return 0;
    // Tested after the read, so characters typed while the line does not accept are consumed and
    // dropped instead of turning up later.
    if (d.accept != 1) return 0;
    const int r = send_char_nowait(d, c);
    if (r == 1) return 1;
    // Only a blocking line keeps the character; otherwise a full queue loses it. The result is 0
    // in both cases, as nothing was queued yet.
    if (r == 0 && d.blocking) {
        d.pending = c;
        d.has_pending = true;
    }
    return 0;
}

int LI_GetCharInput(int line, unsigned char* c) {
    if (!input_in_range(line)) return -1;
    InpDrv& d = g_InpDrv[line];
    if (d.source == kInpLineClosed) return -2;
    // The session's operator is gone: a remote session ended, or took the console over.
    if (d.lock && d.locked_hand_overs != d.hand_overs) return -2;
    if (!d.read || c == nullptr) return -1;
    CharMessage m;
    ssize_t n = msgrcv(d.queue, &m, 1, d.type, IPC_NOWAIT | MSG_NOERROR);
    if (n != 1) return -1;
    *c = static_cast<unsigned char>(m.mtext[0]);
    return 0;
}

void LI_ResetInput(int line) {
    if (!input_in_range(line)) return;
    InpDrv& d = g_InpDrv[line];
    if (d.source == kInpLineClosed) return;
    {
        // Cleared before the queue is drained, or the pump would put this old character back into
        // the emptied queue.
        std::lock_guard g(d.pending_lock);
        d.has_pending = false;
    }
    CharMessage m;
    // Ends when the receive fails, normally because the queue is empty.
    while (msgrcv(d.queue, &m, 1, d.type, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}

void LI_PutCharAll() {
    for (int i = 0; i < kInputLines; ++i) {
        if (g_InpDrv[i].source != kInpLineClosed) LI_PutCharInput(i);
    }
}

// Lines that do not accept are ignored, so they may share a source. The callers above hold smInp,
// which keeps the answer valid until they set the source.
int li_CheckInpId(int line, int comm_line) {
    for (int j = 0; j < kInputLines; ++j) {
        if (j == line) continue;
        const InpDrv& d = g_InpDrv[j];
        if (d.source != kInpLineClosed && d.source == comm_line && d.accept) return 1;
    }
    return 0;
}

void li_GetMutexInit() {}  // a process-wide mutex, ready from the start
void li_GetMutexLock() { smInp.lock(); }
void li_GetMutexUnlock() { smInp.unlock(); }

namespace line {

void close_all_lines() {
    {
        // This scope releases smPrn before smInp is taken, so the two are not held together.
        std::lock_guard g(smPrn);
        for (auto& p : g_PrnDrv) close_print_locked(p);
        // System V queues outlive the process, so the trace queue would remain in the system
        // without this.
        if (piUdpTrc >= 0) msgctl(piUdpTrc, IPC_RMID, nullptr);
        piUdpTrc = -1;
    }
    std::lock_guard g(smInp);
    for (auto& d : g_InpDrv) close_input_locked(d);
}

}  // namespace line
