/*
 * Runs a polling monitor thread that accepts TCP connections, ties an accepted one to a COMM line
 * and a dialogue thread that asks for a password, and moves console input and output between the
 * serial line and the session. The dialogues do not switch console lines themselves: they post a
 * word of socket and event code on a System V queue, and the monitor acts on it in
 * lm_CheckLineState. A slot of g_TcpLine joins socket, line and thread for both sides.
 * LMON_Initialize has to come first, as it creates the queues, and lmon_shutdown joins the threads
 * before it removes them.
 */
#include "sys/line/remote_lines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/console_secrets.h"
#include "platform/egress.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/data_socket.h"
#include "sys/line/line_driver.h"
#include "sys/line/line_multiplexer.h"
#include "sys/line/line_ticks.h"
#include "sys/logger.h"

// A macro because only literals are joined with the literal that follows them.
#define LEAD_IN "\n\r\a\a\a"

// The slots have no lock: LMON_Task allocates and frees them while it runs, and lmon_shutdown
// touches them only after joining it. The dialogue thread reads the plain fields of its own slot;
// stop and phase, which both sides use while it runs, are atomic.
TcpLine g_TcpLine[kTcpLineSlots];
int qTcpLineEvent = -1;
long qTypeTcpLineEvent = 0;
int qPhyLinkCheck = -1;
long qTypePhyLinkCheck = 0;

const char szTcpTrcNewPage[] = "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\r";
const char szTcpTrcPromptPass[] = "\n\rTCP_PASS : ";
const char szTcpTrcAccept[] = LEAD_IN "OK! You are accepted!\n\r";
const char szTcpTrcPermitErr[] = LEAD_IN "Sorry! You are not permitted. Bye...";
const char szTcpTrcBadInput[] = "\a\a\t Invalid!\n\r";
const char szTcpTrcMxErr[] = LEAD_IN "Sorry! Port overflow. Bye...";
const char szSvcTrcState[] = LEAD_IN "### The maintenance console was changed to remote tcp mode!\n\t";
const char szSvcTrcGreeting[] = LEAD_IN "Enter password to interrupt the remote tcp maintenance...";
const char szSvcTrcPromptPass[] = "\n\rSVC_PASS : ";
const char szSvcTrcAccept[] = LEAD_IN "OK! TCP maintenance has been halted!\n\r";
const char szSvcTrcTcpHalt[] = LEAD_IN "!!! WARNNING !!!!\n\r       Supervisor console want to connect! Bye...";

namespace {

constexpr char kLineAllocError[] = LEAD_IN "Sorry! Line allocation error. Bye...";
constexpr char kPortOverflowError[] = LEAD_IN "Sorry! Port overflow error. Bye...";
// Six event words of 4 bytes; discard_events_of sizes its holding array from the same figure, so
// the two change together.
constexpr std::uint32_t kEventQueueBytes = 24;
constexpr int kListenBacklog = 5;
constexpr int kIdlePauseMs = 5;
constexpr int kBusyPauseMs = 1;
constexpr std::size_t kDialogueStack = 16 * 1024;
constexpr std::size_t kMonitorStack = 32 * 1024;
constexpr int kCommLines = kCommLastUserLine + 1;

// System V layout: the long type comes first, and the sizes given to msgsnd and msgrcv count mtext
// alone.
struct EventMessage {
    long mtype;
    char mtext[4];
};

struct LinkCheckMessage {
    long mtype;
    char mtext[1];
};

std::mutex g_settings_lock;
line::RemoteConsoleSettings g_settings;
std::atomic<int> g_bound_port{0};

std::mutex g_secrets_lock;
std::optional<platform::ConsoleSecrets> g_secrets;  // read once per start of the monitor

std::atomic<bool> g_lmon_stop{false};
platform::OwnedThread g_lmon_thread;
std::atomic<int> g_loop_counter{0};
std::atomic<int> g_pid{0};
std::atomic<int> g_initialized{0};
int g_listener = -1;  // LMON_Task's own

// The stop flag of the dialogue running on this thread, checked at its pause.
thread_local const std::atomic<bool>* t_stop = nullptr;

// Guards the line-end state of each COMM line, which a dialogue thread writes in lm_GetArguments
// and the monitor reads in hand_input_line_to.
std::mutex g_line_ends_lock;
std::array<line::LineEndFilter, kCommLines> g_line_ends;

class CommLineEcho : public line::EchoSink {
public:
    explicit CommLineEcho(int line) : line_(line) {}
    void put(char c) override { COMM_Put_Char(line_, static_cast<unsigned char>(c)); }
    void puts(const char* text, int len) override { COMM_Put_String(line_, text, len); }

private:
    int line_;
};

void send_text(int line, const char* text) { COMM_Put_String(line, text, static_cast<int>(std::strlen(text))); }

// On a thread without a dialogue t_stop is null and this is false, so lm_GetArguments can run
// there without a stop flag.
bool stop_requested() { return t_stop != nullptr && t_stop->load(); }

// Waits ms on the console's tick clock; false when the dialogue was told to stop meanwhile.
bool pause_ms(int ms) {
    // Sleeps in steps of 1 so that a stop is noticed early. With ms at 0 the loop is skipped, but
    // the stop flag still decides the result.
    const std::int32_t start = lm_gettimeby10ms();
    while (!line::ms_passed(start, ms)) {
        if (stop_requested()) return false;
        vm_DataSleep(1);
    }
    return !stop_requested();
}

// Sends the event word, waiting for room while the dialogue is not told to stop.
void send_event(std::uint16_t socket, std::uint16_t code) {
    // Socket 7 with kEvtTakeOver (13) gives 0x0007000D; lm_CheckLineState splits it the same way.
    const std::uint32_t word = (std::uint32_t{socket} << 16) | code;
    EventMessage m{qTypeTcpLineEvent, {}};
    std::memcpy(m.mtext, &word, sizeof word);
    // A blocking msgsnd could not see the stop flag. The monitor empties this queue and also joins
    // the dialogues, so a dialogue stuck on a full queue would leave both waiting for each other.
    for (;;) {
        if (msgsnd(qTcpLineEvent, &m, sizeof word, IPC_NOWAIT) == 0) return;
        if (errno != EAGAIN && errno != EINTR) return;
        if (stop_requested()) return;
        vm_DataSleep(1);
    }
}

std::uint32_t peer_address(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Without a peer address the result is 0, and such connections share the one guess count kept
    // for address 0.
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 0;
    return ntohl(peer.sin_addr.s_addr);
}

std::string address_text(std::uint32_t address) {
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

int failure_pause_ms(int failures) {
    // remote_password_failed gets here holding g_guesses_lock, so code that holds g_settings_lock
    // must not take that one. With the default settings the pauses are 500, 1000, 2000, 4000 and
    // 8000 ms, and 8000 from then on.
    std::lock_guard g(g_settings_lock);
    return line::growing_pause_ms(failures, g_settings.failure_pause_ms, g_settings.failure_pause_max_ms);
}

// Wrong passwords in a row per address. Unlike the board this comes from, which paused a
// fixed 0.5 s and forgot everything with the connection, a guesser who reconnects keeps its
// growing pause; a full table hands the evicted count to the newcomer, so that rotating
// addresses never starts a count afresh.
struct Guesses {
    std::uint32_t address = 0;
    int failures = 0;
    std::int32_t since = 0;  // tick of the last wrong password
    int pause_ms = 0;        // that one's pause
    std::uint64_t used = 0;  // for eviction: the least recently used goes
};
std::mutex g_guesses_lock;
std::array<Guesses, kTcpGuessAddresses> g_guesses;
int g_guess_count = 0;
std::uint64_t g_guess_uses = 0;

// The caller holds g_guesses_lock and uses the pointer only under it, since an eviction can give
// the entry to another address. Without make an unknown address yields null and the table stays as
// it is.
Guesses* guesses_of(std::uint32_t address, bool make) {
    for (int i = 0; i < g_guess_count; ++i) {
        if (g_guesses[static_cast<std::size_t>(i)].address == address) return &g_guesses[static_cast<std::size_t>(i)];
    }
    if (!make) return nullptr;
    if (g_guess_count < kTcpGuessAddresses) {
        Guesses& g = g_guesses[static_cast<std::size_t>(g_guess_count++)];
        g = Guesses{address};
        return &g;
    }
    Guesses* oldest = &g_guesses[0];
    for (auto& g : g_guesses) {
        if (g.used < oldest->used) oldest = &g;
    }
    // An evicted count of 4 makes the newcomer's first wrong password its fifth, which pauses 8000
    // ms by default. Its pause_ms starts at 0, so nothing is due before that first mistake.
    const int inherited = oldest->failures;
    *oldest = Guesses{address, inherited};
    return oldest;
}

// The TCP dialogue asks for the password: a new connection may take its place.
bool dialogue_asking(const TcpLine& s) {
    // The socket test leaves out the serial-side dialogue, which runs with socket -1 and whose
    // phase stays at kAsking.
    return s.state == kTcpSlotRunning && s.socket >= 0 && s.phase.load() == TcpDialoguePhase::kAsking;
}

// Takes every queued event of a socket off the queue, keeping the others in their order.
void discard_events_of(int socket) {
    EventMessage m;
    std::array<EventMessage, kEventQueueBytes / 4> others;
    std::size_t kept = 0;
    // IPC_NOWAIT ends the loop at an empty queue. MSG_NOERROR cuts an oversized message down
    // instead of failing and leaving it at the head.
    while (msgrcv(qTcpLineEvent, &m, sizeof m.mtext, qTypeTcpLineEvent, IPC_NOWAIT | MSG_NOERROR) == 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, m.mtext, sizeof word);
        if (static_cast<int>(word >> 16) != socket && kept < others.size()) others[kept++] = m;
    }
    // Put back only after the queue is drained; sent from inside the loop above, they would be
    // received again without end.
    for (std::size_t i = 0; i < kept; ++i) msgsnd(qTcpLineEvent, &others[i], 4, IPC_NOWAIT);
}

bool matches(platform::ConsoleSecretId a, platform::ConsoleSecretId b, const ParArgs& rec) {
    if (rec.argc < 1) return false;
    // Held through the hash checks as well, so dialogues that answer at the same moment are
    // checked one after the other.
    std::lock_guard g(g_secrets_lock);
    if (!g_secrets) g_secrets = platform::console_secrets();
    // Each check is a slow hash: the long form is tried only when the short one fails.
    return platform::console_secret_check(&*g_secrets, a, rec.argv[0]) ||
           platform::console_secret_check(&*g_secrets, b, rec.argv[0]);
}

void tcp_dialogue(TcpLine* slot) {
    const int line = slot->line;
    char welcome[128];
    std::snprintf(welcome, sizeof welcome, "- Welcome to %s, remote maintenance\n\r", g_ascUtilName);
    send_text(line, szTcpTrcNewPage);
    send_text(line, welcome);
    int failures = 0;
    int event = 0;
    while (event == 0) {
        // What this address still has to sit out, from this connection or an earlier one.
        if (!pause_ms(line::remote_pause_left_ms(slot->peer))) return;
        send_text(line, szTcpTrcPromptPass);
        ParArgs rec;
        const int r = lm_GetArguments(line, 1, 1, &rec);
        // A stop during the read discards what was typed before any password check is spent on it.
        if (stop_requested()) return;
        event = line::tcp_login_step(r, rec, &failures);
        // Covers the wrong password that ends the dialogue too: the address's count goes up and
        // the next connection from there has to sit out the pause.
        if (r == 0 && event != kEvtTakeOver) {
            line::remote_password_failed(slot->peer);
            mt_printf("remote console: wrong password from %s\r\n", address_text(slot->peer).c_str());
        }
    }
    if (event == kEvtTakeOver) {
        // Settled against the monitor: a connection that has been replaced takes nothing over.
        auto asking = TcpDialoguePhase::kAsking;
        // The counterpart is in replace_asking_session: whichever side exchanges first moves the
        // value off kAsking, and the other side's exchange fails.
        if (!slot->phase.compare_exchange_strong(asking, TcpDialoguePhase::kAccepted)) return;
        line::remote_password_accepted(slot->peer);
    }
    if (stop_requested()) return;
    // The text goes out before the event, because on kEvtPermitError the monitor closes the line
    // once it reads the word. A time-out or a closed line ends without a text.
    send_text(line, event == kEvtTakeOver ? szTcpTrcAccept : (event == kEvtPermitError ? szTcpTrcPermitErr : ""));
    send_event(static_cast<std::uint16_t>(slot->socket), static_cast<std::uint16_t>(event));
}

void serial_dialogue() {
    send_text(kCommSerialLine, szSvcTrcState);
    COMM_Reset_Receiver(kCommSerialLine);
    send_text(kCommSerialLine, szSvcTrcGreeting);
    int failures = 0;
    // There is no limit on attempts here: the loop ends with a stop word or with the slot's stop
    // flag. A read that did not complete a line prompts again, uncounted and without a pause.
    for (;;) {
        send_text(kCommSerialLine, szSvcTrcPromptPass);
        ParArgs rec;
        const int r = lm_GetArguments(kCommSerialLine, 1, 1, &rec);
        if (stop_requested()) return;
        if (r == 0 && line::is_stop_word(rec)) break;
        if (r == 0) {
            mt_printf("remote console: wrong stop word on the serial line\r\n");
            // This count lives in the dialogue, unlike the one per address, so the next session's
            // stop prompt starts again at the shortest pause.
            if (!pause_ms(failure_pause_ms(++failures))) return;
        }
    }
    send_text(kCommSerialLine, szSvcTrcAccept);
    send_event(kSerialDialogueSocket, kEvtHalt);
}

void TcpLine_Task(TcpLine* slot) {
    // Set before either dialogue starts, since their pauses, reads and sends all look for the stop
    // flag through it.
    t_stop = &slot->stop;
    setthreadname("TcpLine_Task");
    if (slot->line == kCommSerialLine) serial_dialogue();
    else tcp_dialogue(slot);
    delthreadname(0);
    t_stop = nullptr;
}

int open_listener() {
    // Settings are copied once here, so a later change of address or port waits for the next start
    // of the monitor. On failure the result is -1, which lm_GetClient takes as nothing to accept,
    // and the local console is pumped all the same.
    line::RemoteConsoleSettings s = line::remote_console_settings();
    const int fd = vm_DataSocket();
    if (fd < 0) {
        mt_printf("remote console: no socket (%s)\r\n", std::strerror(errno));
        return -1;
    }
    // Lets a restarted monitor bind the port while connections of the earlier run are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Outside a network namespace of its own the board offers its console to this host only.
    std::string address = s.address;
    if (address.empty()) address = platform::in_private_netns() ? "0.0.0.0" : "127.0.0.1";
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    DataBindAddress bind_to{AF_INET, static_cast<std::uint16_t>(s.port), ntohl(a.s_addr)};
    if (vm_DataBind(fd, &bind_to) < 0 || vm_DataListen(fd, kListenBacklog) != 0) {
        mt_printf("remote console: cannot listen on %s:%d (%s)\r\n", address.c_str(), s.port, std::strerror(errno));
        vm_DataCloseSocket(fd);
        return -1;
    }
    // The monitor accepts from the same loop that pumps the console, so waiting for a client would
    // stop all console output.
    vm_DataFcntl(fd, F_SETFL, vm_DataFcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Read back from the socket because a configured port of 0 lets the system choose one.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) g_bound_port = ntohs(bound.sin_port);
    return fd;
}

void new_connection(int fd) {
    TcpLine* slot = lm_AllocTcpLine();
    if (slot == nullptr) {
        vm_DataSend(fd, kPortOverflowError, sizeof kPortOverflowError - 1, 0);
        vm_DataCloseSocket(fd);
        return;
    }
    const int line = lm_MakeNewLine(fd);
    if (line < 0) {
        vm_DataSend(fd, kLineAllocError, sizeof kLineAllocError - 1, 0);
        vm_DataCloseSocket(fd);
        lm_FreeTcpLine(slot);
        return;
    }
    // The slot is filled before the thread starts: the dialogue reads line, peer and socket
    // without a lock.
    slot->socket = fd;
    slot->line = line;
    slot->peer = peer_address(fd);
    lm_CreateThread(slot);
}

void LMON_Task() {
    setthreadname("LMON_Task");
    lm_UpdateLoopCounter(1);
    g_listener = open_listener();
    int sessions = 0;
    TcpLine* serial_slot = nullptr;
    lm_Pid(1);
    g_initialized = 1;
    while (!g_lmon_stop.load()) {
        lm_UpdateLoopCounter(1);
        const int fd = lm_GetClient(g_listener, &sessions);
        if (fd >= 0) {
            new_connection(fd);
            // lm_GetClient has already counted the connection; if no slot carries its socket,
            // new_connection turned it away and the count is taken back.
            if (lm_SearchTcpLineByFd(fd) == nullptr) --sessions;
        }
        lm_CheckLineState(&sessions, &serial_slot);
        const int printed = LI_PrintAll();
        // Pauses longer only when nothing was printed and maintenance is off, so pending output
        // and a maintenance session are served at the faster rate.
        const int pause = (printed == 0 && mnt_getInMaintenance() == 0) ? kIdlePauseMs : kBusyPauseMs;
        LI_PutCharAll();
        vm_DataSleep(pause);
    }
    delthreadname(0);
}

void drop_serial_slot(TcpLine** serial_slot) {
    // Freeing joins the serial dialogue. The caller's pointer is cleared so that a slot reused for
    // a connection is not freed through it later.
    if (*serial_slot == nullptr) return;
    lm_FreeTcpLine(*serial_slot);
    *serial_slot = nullptr;
}

// Input line 0 moves to another COMM line: a new operator. What the old one typed and the
// console has not read stays behind, and a line end the new line's dialogue left half read
// (the LF of its CR LF) is not taken for an empty line.
void hand_input_line_to(int comm_line) {
    bool after_cr = false;
    if (comm_line >= 0 && comm_line < kCommLines) {
        std::lock_guard g(g_line_ends_lock);
        after_cr = g_line_ends[static_cast<std::size_t>(comm_line)].after_cr();
    }
    LI_ChangeIputLine(0, comm_line);
    LI_ResetInput(0);
    par_set_line_end(0, after_cr);
}

// A new connection while one asks for its password: the waiting one is closed and the new one
// takes its place (a stranger idling at the prompt would otherwise hold the only remote line).
bool replace_asking_session() {
    for (auto& s : g_TcpLine) {
        if (!dialogue_asking(s)) continue;
        auto asking = TcpDialoguePhase::kAsking;
        // Failure means the password was accepted since the test above; that session stays, and
        // lm_GetClient refuses the newcomer.
        if (!s.phase.compare_exchange_strong(asking, TcpDialoguePhase::kReplaced)) return false;
        // Joined before its events are discarded, or it could still post one afterwards. The line
        // is closed before the slot is freed, because freeing resets the line number.
        lm_DeleteThread(&s);
        // Whatever it posted before it stopped names a socket number the next one may reuse.
        discard_events_of(s.socket);
        lm_CloseLine(s.line);
        lm_FreeTcpLine(&s);
        return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- the dialogues' reader

int lm_GetArguments(int line, int mask, int lower, ParArgs* rec) {
    if (rec == nullptr) return -1;
    CommLineEcho echo(line);
    line::LineEditor editor(rec, mask != 0, lower != 0, nullptr, &echo, line::LineEditor::Mode::kDialogue);
    std::int32_t start = lm_gettimeby10ms();
    const bool tracked = line >= 0 && line < kCommLines;
    for (;;) {
        unsigned char c = 0;
        const int r = COMM_Get_Char(line, &c);
        if (r == 1) {
            // Restarted by each character received, so the time-out measures silence and not the
            // time taken to type the whole line.
            start = lm_gettimeby10ms();
            if (tracked) {
                std::lock_guard g(g_line_ends_lock);
                // Swallows the rest of a line end whose first half finished the previous line; fed
                // to the editor, the LF of a CR LF would count as an empty answer.
                if (g_line_ends[static_cast<std::size_t>(line)].drop(c)) continue;
            }
            const auto res = editor.feed(c);
            if (res == line::LineEditor::kMore) continue;
            if (tracked) {
                std::lock_guard g(g_line_ends_lock);
                g_line_ends[static_cast<std::size_t>(line)].ended_with(c);
            }
            return res == line::LineEditor::kDone ? 0 : -1;
        }
        // The serial line has neither a time-out nor a closed state here, so its stop prompt waits
        // for as long as the session lasts.
        if (line != kCommSerialLine) {
            if (r < 0) return kParLineClosed;
            if (lm_CheckTimeOut(start, kTcpPasswordTimeout)) return kParTimedOut;
        }
        if (stop_requested()) return kParLineClosed;
        vm_DataSleep(1);
    }
}

// ---------------------------------------------------------------- the monitor

int LMON_Initialize() {
    {
        std::lock_guard g(g_secrets_lock);
        g_secrets = platform::console_secrets();
    }
    {
        std::lock_guard g(g_guesses_lock);
        g_guess_count = 0;
    }
    std::uint32_t key = seed_genMsgKey();
    qTypeTcpLineEvent = static_cast<long>(seed_genMsgType());
    // Owner-only and purged of an earlier run's events: nobody else may post a take-over.
    qTcpLineEvent = sys::create_board_queue(key, kEventQueueBytes);
    key = seed_genMsgKey();
    qTypePhyLinkCheck = static_cast<long>(seed_genMsgType());
    qPhyLinkCheck = sys::create_board_queue(key, kEventQueueBytes);
    for (auto& s : g_TcpLine) lm_FreeTcpLine(&s);
    if (g_lmon_thread.joinable()) return 0;
    // Cleared before the start: a flag left set by an earlier shutdown would end the new monitor's
    // loop at once.
    g_lmon_stop = false;
    g_lmon_thread.start({.name = "LMON_Task", .stack = kMonitorStack}, LMON_Task, [] { g_lmon_stop = true; });
    return 0;
}

void lm_CheckLineState(int* sessions, TcpLine** serial_slot) {
    for (auto& s : g_TcpLine) {
        // The serial-side dialogue has no socket to lose; it is dropped together with the session
        // it belongs to.
        if (s.state == kTcpSlotFree || s.socket < 0) continue;
        if (vm_DataIsConnected(s.socket) != 0 && COMM_Recv_Bytes(s.line) != -1) continue;
        drop_serial_slot(serial_slot);
        lm_RecoverToSvc(&s);
        --*sessions;
    }
    EventMessage m;
    while (msgrcv(qTcpLineEvent, &m, sizeof m.mtext, qTypeTcpLineEvent, IPC_NOWAIT | MSG_NOERROR) == 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, m.mtext, sizeof word);
        const int socket = static_cast<int>(word >> 16);
        const int code = static_cast<int>(word & 0xFFFF);
        TcpLine* slot = lm_SearchTcpLineByFd(socket);
        // An event whose socket has no slot any more is dropped and also ends this round; those
        // behind it stay queued for the monitor's next pass.
        if (slot == nullptr && socket != kSerialDialogueSocket) break;
        switch (code) {
            case kEvtPermitError:
            case kEvtTimeOut:
                if (slot == nullptr) break;
                // The slot stays allocated and counted here. The connection check at the top of a
                // later pass frees it once the socket or line reports the end.
                lm_CloseLine(slot->line);
                if (slot->print_taken >= 0) LI_ChangePrintLine(slot->print_taken, kCommSerialLine);
                if (slot->input_taken == 0) hand_input_line_to(kCommSerialLine);
                else if (slot->input_taken >= 0) LI_ChangeIputLine(slot->input_taken, kCommSerialLine);
                break;
            case kEvtTakePrintLine0:
                if (slot == nullptr) break;
                LI_EnablePrintLine(LI_GetPrintLine(0), 0);
                slot->print_taken = 0;
                slot->input_taken = 0;
                LI_ChangePrintLine(0, slot->line);
                hand_input_line_to(slot->line);
                break;
            case kEvtTakePrintLine1:
            case kEvtTakePrintLine1b:
                if (slot == nullptr) break;
                slot->print_taken = 1;
                LI_ChangePrintLine(1, slot->line);
                LI_ChangePrintState(1, 1, 1, 0, 0);
                break;
            case kEvtTakeOver:
                if (slot == nullptr) break;
                // Done before the print lines move, because afterwards LI_GetPrintLine(0) would
                // name the session's line instead of the old one.
                LI_EnablePrintLine(LI_GetPrintLine(0), 0);
                slot->print_taken = 0;
                slot->input_taken = 0;
                LI_ChangeAllPrintLine(slot->line);
                hand_input_line_to(slot->line);
                drop_serial_slot(serial_slot);
                *serial_slot = lm_AllocTcpLine();
                // With no slot left the session goes on without a stop prompt on the serial line.
                if (*serial_slot != nullptr) {
                    (*serial_slot)->socket = -1;
                    (*serial_slot)->line = kCommSerialLine;
                    lm_CreateThread(*serial_slot);
                }
                break;
            case kEvtHalt: {
                TcpLine* tcp = lm_SearchTcpLineByLineId(LI_GetPrintLine(0));
                if (tcp == nullptr || tcp->socket < 0) break;
                send_text(tcp->line, szSvcTrcTcpHalt);
                drop_serial_slot(serial_slot);
                lm_RecoverToSvc(tcp);
                --*sessions;
                break;
            }
            default:
                break;
        }
    }
}

void lm_RecoverToSvc(TcpLine* slot) {
    if (slot == nullptr) return;
    // The thread is joined before its line is closed, so the dialogue cannot read or write a line
    // number that may already belong to someone else.
    lm_DeleteThread(slot);
    lm_CloseLine(slot->line);
    // Output the console held on the session's line (a login in progress there) is released
    // with it; the console's own release names a line that is gone by then.
    if (slot->print_taken >= 0) LI_EnablePrintLine(slot->line, 0);
    LI_RecoverBackupPrintLine();
    if (slot->input_taken == 0) {
        hand_input_line_to(kCommSerialLine);
        LI_ChangeInputState(0, 1, 1, 0, 0);
    } else if (slot->input_taken >= 0) {
        LI_ChangeIputLine(slot->input_taken, kCommSerialLine);
    }
    lm_FreeTcpLine(slot);
}

int lm_CreateThread(TcpLine* slot) {
    if (slot == nullptr) return -1;
    // Clears what the slot's last stop left behind; lm_AllocTcpLine does not reset this flag.
    slot->stop = false;
    if (slot->thread.start({.name = "TcpLine_Task", .stack = kDialogueStack}, [slot] { TcpLine_Task(slot); },
                           [slot] { slot->stop = true; }) != 0)
        return -1;
    // Set only after a successful start, since lm_DeleteThread joins just the slots in this state.
    slot->state = kTcpSlotRunning;
    return 1;
}

int lm_DeleteThread(TcpLine* slot) {
    if (slot == nullptr || slot->state != kTcpSlotRunning) return -1;
    // Told to stop and joined, never cancelled: a thread cancelled inside a read or write of
    // the serial line would leave the line's lock held and stop the pump.
    slot->thread.stop();
    // Not free yet: the socket and line are still recorded for the caller to close.
    slot->state = kTcpSlotAllocated;
    return 0;
}

TcpLine* lm_AllocTcpLine() {
    for (auto& s : g_TcpLine) {
        if (s.state != kTcpSlotFree) continue;
        s.state = kTcpSlotAllocated;
        s.socket = -1;
        s.line = -1;
        s.print_taken = -1;
        s.input_taken = -1;
        s.peer = 0;
        s.phase = TcpDialoguePhase::kAsking;
        return &s;
    }
    return nullptr;
}

TcpLine* lm_FreeTcpLine(TcpLine* slot) {
    if (slot == nullptr) return nullptr;
    lm_DeleteThread(slot);  // a slot never lets go of a thread it has not joined
    slot->state = kTcpSlotFree;
    slot->socket = -1;
    slot->line = -1;
    return slot;
}

TcpLine* lm_SearchTcpLineByFd(int fd) {
    for (auto& s : g_TcpLine) {
        // The test of fd keeps a search for -1 from matching the serial dialogue's slot.
        if (s.state != kTcpSlotFree && s.socket == fd && fd >= 0) return &s;
    }
    return nullptr;
}

TcpLine* lm_SearchTcpLineByLineId(int line) {
    for (auto& s : g_TcpLine) {
        if (s.state != kTcpSlotFree && s.line == line) return &s;
    }
    return nullptr;
}

int lm_GetClient(int listener, int* sessions) {
    if (listener < 0) return -1;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // One remote session at a time. Replacing a waiting one takes the count from 1 to 0 and then
    // back to 1; if the running session has been accepted, the new socket is closed and the count
    // stays at 1.
    if (*sessions > 0) {
        if (!replace_asking_session()) {
            vm_DataCloseSocket(fd);
            return -1;
        }
        --*sessions;
    }
    ++*sessions;
    return fd;
}

int lm_MakeNewLine(int fd) {
    const int line = COMM_Get_Line_Free();
    if (line < 0) return kCommNoFreeLine;
    // The line's handlers get the socket through this context block, passed by address and size.
    const std::int32_t ctx = fd;
    if (COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet, ETHER_Send_Packet,
                          ETHER_Check_Rx_Bytes, ETHER_Close, &ctx, sizeof ctx) == nullptr) {
        return kCommNoFreeLine;
    }
    std::lock_guard g(g_line_ends_lock);
    // Line numbers are reused: a CR remembered from the last connection would swallow an LF that
    // the new one sends first.
    g_line_ends[static_cast<std::size_t>(line)] = {};
    return line;
}

void lm_CloseLine(int line) { COMM_Close_Line_IF(line); }

int lm_UpdateLoopCounter(int reset) {
    // LMON_Task resets this on each pass, so a count that keeps growing under other callers shows
    // that the loop is no longer coming round.
    if (reset) return g_loop_counter = 0;
    return ++g_loop_counter;
}

int lm_Pid(int record) {
    if (record) g_pid = static_cast<int>(::getpid());
    return g_pid;
}

int lm_Initialized() { return g_initialized; }

int lm_SendEventPhyLinkCheck(std::uint8_t code) {
    LinkCheckMessage m{qTypePhyLinkCheck, {static_cast<char>(code)}};
    int rc;
    do {
        // With flags 0 the send blocks while the queue is full, unlike send_event; only a signal
        // is retried, and other errors come back as -1.
        rc = msgsnd(qPhyLinkCheck, &m, 1, 0);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

void lm_DisplayRtcMinute() {}

// Consumes telnet option negotiation as it arrives in groups of three bytes and refuses each
// offer: 255 251 1 (IAC WILL 1) is answered with 255 254 1 (IAC DONT 1). Groups with another verb
// are read and left unanswered, and bytes outside a group are discarded. It returns after the
// given number of empty polls in a row.
void lm_procTelnetCommans(int line, int polls) {
    constexpr unsigned char kIac = 255, kWill = 251, kDont = 254;
    vm_DataSleep(30);
    unsigned char seq[3];
    int have = 0;
    bool first = true;
    for (int left = polls; left > 0;) {
        unsigned char c;
        if (COMM_Get_Char(line, &c) != 1) {
            vm_DataSleep(1);
            --left;
            continue;
        }
        // Each byte received restores the full allowance, so the limit applies to silence and not
        // to the total length.
        left = polls;
        if (first && c != kIac) {
            first = false;
            continue;
        }
        first = false;
        if (have == 0 && c != kIac) continue;
        seq[have++] = c;
        if (have < 3) continue;
        if (seq[1] == kWill) {
            seq[1] = kDont;
            COMM_Put_String(line, reinterpret_cast<const char*>(seq), 3);
            vm_DataSleep(5);
        }
        have = 0;
    }
}

namespace line {

void set_remote_console_settings(const RemoteConsoleSettings& s) {
    // The pause lengths are read at each failure and so take effect at once, even for a dialogue
    // that is already running.
    std::lock_guard g(g_settings_lock);
    g_settings = s;
}

RemoteConsoleSettings remote_console_settings() {
    std::lock_guard g(g_settings_lock);
    return g_settings;
}

int remote_console_port() { return g_bound_port; }

int tcp_login_step(int read_result, const ParArgs& rec, int* failures) {
    if (read_result == kParLineClosed) return kEvtReadFailed;
    if (read_result == kParTimedOut) return kEvtTimeOut;
    // An entry the editor gave up is no guess: it prompts again without raising the count.
    if (read_result != 0) return 0;
    if (matches(platform::kPasswordShort, platform::kPasswordLong, rec)) return kEvtTakeOver;
    // A line without words counts as a wrong password too.
    if (++*failures >= kTcpPasswordAttempts) return kEvtPermitError;
    return 0;
}

bool is_stop_word(const ParArgs& rec) { return matches(platform::kStopWordShort, platform::kStopWordLong, rec); }

int remote_password_failed(std::uint32_t address) {
    const std::int32_t now = lm_gettimeby10ms();
    std::lock_guard g(g_guesses_lock);
    Guesses* e = guesses_of(address, true);
    ++e->failures;
    e->since = now;
    e->pause_ms = failure_pause_ms(e->failures);
    // A running number instead of a tick, so two failures within the same 10 ms still have an
    // order for eviction.
    e->used = ++g_guess_uses;
    return e->pause_ms;
}

void remote_password_accepted(std::uint32_t address) {
    std::lock_guard g(g_guesses_lock);
    // An address without an entry gets none, so successful logins evict nobody from the table.
    if (Guesses* e = guesses_of(address, false)) {
        e->failures = 0;
        e->pause_ms = 0;
    }
}

int remote_pause_left_ms(std::uint32_t address) {
    std::lock_guard g(g_guesses_lock);
    const Guesses* e = guesses_of(address, false);
    if (e == nullptr || e->pause_ms <= 0) return 0;
    // Subtracted unsigned so that it holds across the tick wrap, then widened before the
    // multiplication. With a pause of 1000 ms and 60 ticks gone, 600 ms have passed and 400 are
    // left.
    const auto elapsed_ms = static_cast<std::int64_t>(static_cast<std::uint32_t>(lm_gettimeby10ms()) -
                                                      static_cast<std::uint32_t>(e->since)) * 10;
    return elapsed_ms >= e->pause_ms ? 0 : static_cast<int>(e->pause_ms - elapsed_ms);
}

void lmon_shutdown() {
    // The monitor goes first, as it would otherwise accept connections and start dialogues while
    // the slots are being cleared. The queues go last, because a dialogue may post to them until
    // it is joined.
    g_lmon_thread.stop();
    for (auto& s : g_TcpLine) {
        if (s.state == kTcpSlotFree) continue;
        lm_DeleteThread(&s);
        // The serial line is not the session's own and stays open.
        if (s.line != kCommSerialLine) lm_CloseLine(s.line);
        lm_FreeTcpLine(&s);
    }
    if (g_listener >= 0) vm_DataCloseSocket(g_listener);
    g_listener = -1;
    g_bound_port = 0;
    g_initialized = 0;
    for (int* q : {&qTcpLineEvent, &qPhyLinkCheck}) {
        if (*q >= 0) msgctl(*q, IPC_RMID, nullptr);
        *q = -1;
    }
}

}  // namespace line
