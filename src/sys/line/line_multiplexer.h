// Ten print lines and ten input lines between the program's writers and readers and the COMM
// lines. Each line is a System V queue of its own (fresh seed key and type, mode 0600, sized
// in bytes to the line's capacity); writers and readers never wait, the line pump moves text
// to the COMM lines and typed characters into the input lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

inline constexpr int kPrintLines = 10;
inline constexpr int kInputLines = 10;
inline constexpr int kPrnLineClosed = -1;
inline constexpr int kInpLineClosed = -2;
// Longest text of one print-line message: the pump's buffer.
inline constexpr int kPrnMaxText = 2048;
// Texts taken from one print line per pump pass.
inline constexpr int kPrnTextsPerPass = 7;

// A message as the queue calls take it: the line's message type, then the text.
struct LineMessage {
    long mtype;
    char mtext[kPrnMaxText];
};

struct PrnDrv {
    std::atomic<int> target{kPrnLineClosed};
    std::atomic<int> backup{kPrnLineClosed};
    std::atomic<std::uint8_t> accept{0};
    std::atomic<std::uint8_t> output{0};
    std::atomic<std::uint8_t> blocking{0};
    std::atomic<std::uint32_t> capacity{0};
    std::recursive_mutex lock;  // the message buffer and the sends
    std::atomic<int> queue{-1};
    std::atomic<long> type{0};
    std::unique_ptr<LineMessage> buffer;  // the message being sent (under lock)
};

struct InpDrv {
    std::atomic<int> source{kInpLineClosed};
    std::atomic<int> previous{kInpLineClosed};
    std::atomic<std::uint8_t> accept{0};
    std::atomic<std::uint8_t> read{0};
    std::atomic<std::uint8_t> blocking{0};
    std::atomic<std::uint8_t> lock{0};  // held by a console session
    // Changes of the line's source (a remote session taking the console or giving it back),
    // and their count when the session took the lock: both under smInp.
    std::atomic<unsigned> hand_overs{0};
    std::atomic<unsigned> locked_hand_overs{0};
    std::atomic<std::uint32_t> capacity{0};
    std::atomic<int> queue{-1};
    std::atomic<long> type{0};
    // A typed character the full queue could not take yet; queued first on the next pass.
    std::mutex pending_lock;
    bool has_pending = false;
    unsigned char pending = 0;
};

extern PrnDrv g_PrnDrv[kPrintLines];
extern InpDrv g_InpDrv[kInputLines];

// The UDP trace copy of the console: record and queue only (this build sends nothing).
struct UdpTrace {
    int enabled;
    int reserved;
};
extern UdpTrace gUdpTrc;
extern int piUdpTrc;
extern long piTypeUdpTrc;

// ---- print side ----
// Closes every print line and connects the logger (mt_printf and its wrappers) to the lines.
long LI_PrnInitialize();
int LI_OpenPrint(int line, int comm_line, std::uint32_t capacity, int blocking);
int LI_ClosePrint(int line);
int LI_GetPrintLine(int line);
int LI_ChangePrintLine(int line, int comm_line);
void LI_ChangeAllPrintLine(int comm_line);
void LI_RecoverBackupPrintLine();
// operation 0 ORs the flags in, 1 ANDs them in.
void LI_ChangePrintState(int line, int output, int accept, int blocking, int operation);
void LI_DisablePrintLine(int comm_line, int except_line);
void LI_EnablePrintLine(int comm_line, int except_line);
// Queues a text whole, or cut to the room left with "~\n\r" as its last three bytes; never
// waits. Bytes queued, 0 when nothing was.
int LI_PutStringPrn(int line, const char* text, int len);
int LI_PutCharPrn(int line, int c);
// The oldest text into out (size bytes); its length, 0 when none or output is held, -1 closed.
int LI_GetStringPrn(int line, char* out, int size = kPrnMaxText);
int LI_PrintAll();
void LI_PrintUdpTraceData();
void LI_PrintUdpTraceEvt();
int LI_PrintInitUdpTrace();
int LI_PrintSetupUdpTrace(std::uint32_t a, std::uint16_t b, std::uint8_t c, std::uint8_t d,
                          std::uint8_t e);
int LI_PrintGetUdpTrace();
void li_PrintMutexInit();
void li_PrintMutexLock();
void li_PrintMutexUnlock();

// ---- input side ----
void LI_InpInitialize();
int LI_OpenInput(int line, int comm_line, std::uint32_t capacity, int blocking);
int LI_CloseInput(int line);
int LI_GetIputLine(int line);
int LI_ChangeIputLine(int line, int comm_line);
void LI_ChangeInputState(int line, int read, int accept, int blocking, int operation);
int LI_LockInputLine(int line);
int LI_UnlockInputLine(int line);
// The count of source changes of the line, and that count when the line was last locked. A
// locked line whose source changed since reads as closed until it is unlocked: the session
// that locked it belongs to the operator who was there.
unsigned LI_GetHandOvers(int line);
unsigned LI_GetLockedHandOvers(int line);
int LI_GetInputMode(int line);
int LI_PutCharInput(int line);
// 0 and the character; -1 none waiting or reading held; -2 the line is closed (or locked by a
// session whose operator has been handed over).
int LI_GetCharInput(int line, unsigned char* c);
void LI_ResetInput(int line);
void LI_PutCharAll();
int li_CheckInpId(int line, int comm_line);
void li_GetMutexInit();
void li_GetMutexLock();
void li_GetMutexUnlock();

namespace line {

// Closes every print and input line and removes their queues and the trace queue (tests,
// and a board that stops).
void close_all_lines();

}  // namespace line
