// The line monitor: one thread, LMON_Task, that pumps every print line to its COMM line and
// one typed character of every input line per pass, and listens for one remote maintenance
// session on TCP. A session that gives the password takes the whole console over (every print
// line and input line 0 move to its TCP line); the serial line then offers a stop prompt at
// which an operator on site ends the session and gets the console back.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/owned_thread.h"
#include "sys/line/line_editor.h"

inline constexpr int kTcpLineSlots = 5;
inline constexpr int kTcpSlotFree = -1;
inline constexpr int kTcpSlotAllocated = 0;
inline constexpr int kTcpSlotRunning = 1;
inline constexpr int kTcpPasswordAttempts = 5;
// 60 s of silence at the password prompt, in 10 ms ticks.
inline constexpr std::uint32_t kTcpPasswordTimeout = 6000;
inline constexpr std::uint16_t kSerialDialogueSocket = 0xFFFF;
// Addresses whose wrong passwords in a row are remembered across connections.
inline constexpr int kTcpGuessAddresses = 64;

// Line event codes (lower 16 bits of the event word; the upper 16 hold the sender's socket).
enum TcpLineEvent : std::uint16_t {
    kEvtPermitError = 1,
    kEvtTimeOut = 2,
    kEvtReadFailed = 3,
    kEvtTakePrintLine0 = 10,
    kEvtTakePrintLine1 = 11,
    kEvtTakePrintLine1b = 12,
    kEvtTakeOver = 13,
    kEvtHalt = 14,
};

// Where a TCP dialogue stands: a new connection may take the place of one still asking for
// the password; the dialogue and the monitor settle it with one exchange of this value.
enum class TcpDialoguePhase { kAsking, kAccepted, kReplaced };

struct TcpLine {
    int state = kTcpSlotFree;
    std::atomic<bool> stop{false};  // the dialogue ends at its next pause
    int socket = -1;                // -1 for the serial-side dialogue
    int line = -1;                  // COMM line: 2 to 6, or 0 for the serial-side dialogue
    int print_taken = -1;
    int input_taken = -1;
    std::uint32_t peer = 0;  // the connection's IPv4 address, host order
    std::atomic<TcpDialoguePhase> phase{TcpDialoguePhase::kAsking};
    platform::OwnedThread thread;  // last: stopped and joined before the fields it reads go
};

extern TcpLine g_TcpLine[kTcpLineSlots];
extern int qTcpLineEvent;
extern long qTypeTcpLineEvent;
extern int qPhyLinkCheck;
extern long qTypePhyLinkCheck;

extern const char szTcpTrcNewPage[];
extern const char szTcpTrcPromptPass[];
extern const char szTcpTrcAccept[];
extern const char szTcpTrcPermitErr[];
extern const char szTcpTrcBadInput[];
extern const char szTcpTrcMxErr[];
extern const char szSvcTrcState[];
extern const char szSvcTrcGreeting[];
extern const char szSvcTrcPromptPass[];
extern const char szSvcTrcAccept[];
extern const char szSvcTrcTcpHalt[];

int LMON_Initialize();
int lm_GetArguments(int line, int mask, int lower, ParArgs* rec);
void lm_CheckLineState(int* sessions, TcpLine** serial_slot);
void lm_RecoverToSvc(TcpLine* slot);
int lm_CreateThread(TcpLine* slot);
int lm_DeleteThread(TcpLine* slot);
TcpLine* lm_AllocTcpLine();
TcpLine* lm_FreeTcpLine(TcpLine* slot);
TcpLine* lm_SearchTcpLineByFd(int fd);
TcpLine* lm_SearchTcpLineByLineId(int line);
int lm_GetClient(int listener, int* sessions);
int lm_MakeNewLine(int fd);
void lm_CloseLine(int line);
int lm_UpdateLoopCounter(int reset);
int lm_Pid(int record);
int lm_Initialized();
int lm_SendEventPhyLinkCheck(std::uint8_t code);
void lm_DisplayRtcMinute();
void lm_procTelnetCommans(int line, int polls);
// Test stubs nothing calls: each counts its calls and returns the count; its 101st call never
// returns (it keeps filling a local 48-byte area with 0x11, 0x22, 0x33). lm_testB's value is
// not used.
inline constexpr int kLineTestStubHangCall = 101;
int lm_test();
int lm_testA();
int lm_testB(int value);

namespace line {

struct RemoteConsoleSettings {
    std::string address;  // empty: any address inside a private namespace, else 127.0.0.1
    int port = 5003;      // 0: any free port (tests)
    // The pause after a wrong password (per address, kept across connections) or stop word:
    // the first, doubling with each further one in a row up to the longest.
    int failure_pause_ms = 500;
    int failure_pause_max_ms = 8000;
};
void set_remote_console_settings(const RemoteConsoleSettings& s);
RemoteConsoleSettings remote_console_settings();
// The listener's bound port once the monitor has started, else 0.
int remote_console_port();

// The result of one password line: the event the TCP dialogue ends with, or 0 to prompt
// again. read_result is lm_GetArguments'; failures counts the wrong words so far.
int tcp_login_step(int read_result, const ParArgs& rec, int* failures);
// True when the line's first word is one of the stop words.
bool is_stop_word(const ParArgs& rec);

// Wrong passwords in a row from one address, remembered across its connections: the pause
// that a wrong one starts (in ms), and the ms of it still to sit out.
int remote_password_failed(std::uint32_t address);
void remote_password_accepted(std::uint32_t address);
int remote_pause_left_ms(std::uint32_t address);

// Stops the monitor and every dialogue (flag and join), closes the remote lines and the
// listener and removes the event queues.
void lmon_shutdown();

}  // namespace line
