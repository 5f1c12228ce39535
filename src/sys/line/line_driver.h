// The console's COMM lines: one small polling interface over the serial console (line 0), a
// second serial record that is never opened (line 1) and five user lines (2 to 6) whose I/O
// functions are registered at run time (the TCP maintenance lines). Nothing waits for input.
//
// The serial console is a configurable device (a pty in tests, the terminal when a person runs
// the board); without one the line reads standard input and writes standard output. The
// terminal's own settings are put back at exit and on SIGINT/SIGTERM.
#pragma once

#include <cstddef>
#include <string>

// Functions of a user line; user is the line's private copy of its context bytes.
using CommRecvCharFn = int (*)(unsigned char* c, void* user);        // 1 read, 0 none, <0 error
using CommSendCharFn = int (*)(unsigned char c, void* user);         // count sent, <0 error
using CommRecvPacketFn = int (*)(char* buf, int len, void* user);    // bytes read
using CommSendPacketFn = int (*)(const char* buf, int len, void* user);  // bytes sent
using CommCheckRxFn = int (*)(void* user);                           // 1 input waiting, else 0
using CommCloseFn = void (*)(void* user);                            // ends the transport

struct CommLineFunc {
    CommRecvCharFn recvChar;
    CommSendCharFn sendChar;
    CommRecvPacketFn recvPacket;
    CommSendPacketFn sendPacket;
    CommCheckRxFn checkRxBytes;
    CommCloseFn close;
    void* user;
};

inline constexpr int kCommSerialLine = 0;
inline constexpr int kCommFirstUserLine = 2;
inline constexpr int kCommUserLines = 5;
inline constexpr int kCommLastUserLine = kCommFirstUserLine + kCommUserLines - 1;
inline constexpr int kCommNoLine = -51;      // -EL2HLT: a character to a line that does not exist
inline constexpr int kCommNoFreeLine = -3;   // -ESRCH: every user line is taken

// Sets up line 0 (once per process; again after line::comm_shutdown), empties the user
// lines. 0, or the error number when the console device cannot be opened (the line then
// uses standard input and output).
int COMM_Initialize();

int COMM_Get_Char(int line, unsigned char* c);
int COMM_Get_Char_Echo(int line, unsigned char* c, int cr_flag);
int COMM_Put_Char(int line, int c);
int COMM_Get_String(int line, char* buf, int len);
int COMM_Put_String(int line, const char* buf, int len);
int COMM_printf(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int COMM_Recv_Bytes(int line);
int COMM_Reset_Receiver(int line);
int COMM_Get_PsuChar(unsigned char* c);
int COMM_Put_PsuChar(int c);
int COMM_Get_Baud_Rate(int line);
int COMM_Set_Baud_Rate(int line, int rate);
int COMM_Get_Parity(int line);
int COMM_Get_Data_Bits(int line);
int COMM_Get_Stop_Bits(int line);
int COMM_Get_Flow_Control(int line);
void COMM_Uart_OnOff(int line, int on);

// Registers a user line (2 to 6) with a private copy of ctx; the record, or null.
CommLineFunc* COMM_Open_Line_IF(int line, CommRecvCharFn recv_char, CommSendCharFn send_char,
                                CommRecvPacketFn recv_packet, CommSendPacketFn send_packet,
                                CommCheckRxFn check_rx, CommCloseFn close, const void* ctx,
                                std::size_t ctx_len);
void COMM_Close_Line_IF(int line);
int COMM_Reset_Line_IF(int line);
// The first free user line (not reserved), or kCommNoFreeLine.
int COMM_Get_Line_Free();

int comm_make_user_id(int* line);
void* comm_malloc(std::size_t size);
void comm_free(void* p);
void comm_MutexInit();
void comm_MutexLock();
void comm_MutexUnlock();

// The TCP maintenance lines' functions; the context is the socket descriptor (4 bytes).
int ETHER_Recv_Char(unsigned char* c, void* user);
int ETHER_Send_Char(unsigned char c, void* user);
int ETHER_Recv_Packet(char* buf, int len, void* user);
int ETHER_Send_Packet(const char* buf, int len, void* user);
int ETHER_Check_Rx_Bytes(void* user);
void ETHER_Close(void* user);

namespace line {

// The console device line 0 opens at the next COMM_Initialize; empty = standard input and
// output. When never set, VMBOARD_CONSOLE names it.
void set_console_device(std::string path);
// Puts the terminal's settings back, closes line 0 and every user line (tests, exit).
void comm_shutdown();

}  // namespace line
