// The mail thread: every cycle it connects the waiting mail slots to their SMTP servers (at
// most three dialogues at a time, and only while at least five voice channels are idle) and
// moves every connected slot one step through its dialogue: greeting, EHLO, AUTH LOGIN when
// the order carries a user and a password, MAIL FROM, RCPT TO, DATA, the mail, the end of data
// and QUIT. A message whose order asked for it is deleted, and event 169 sent, once its whole
// attachment went out and the server accepted the end of data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace delivery {

inline constexpr std::uint8_t kEvtMailDeleted = 169;
// Limits in 10 ms units of the time base.
inline constexpr std::uint32_t kConnectTimeout = 500;
inline constexpr std::uint32_t kReplyTimeout = 500;
inline constexpr std::uint32_t kSendStallTimeout = 500;
inline constexpr unsigned kMailCycleMs = 200;
inline constexpr int kMaxDialogues = 3;
inline constexpr int kMinIdleVoiceChannels = 5;
inline constexpr std::size_t kReplyReceive = 512;

// The cycle's pause (200 ms); tests shorten it.
void set_mail_cycle_ms(unsigned ms);
unsigned mail_cycle_ms();
// A pause of the mail thread that its stop ends early.
void mail_pause(unsigned ms);

// One cycle without its pause: the connect pass, then the step pass. The mail thread runs it;
// tests run it in its place to step through a dialogue.
void sums_cycle();

}  // namespace delivery

// The thread loops while set; SUmsThreadStop clears it.
extern std::atomic<std::uint8_t> gbSUmsWorking;
extern std::atomic<std::uint8_t> g_bSUmsRunning;

// Starts the mail thread once (all slots reset first); 1 when it runs.
int SUmsThreadStart();
// Ends the thread (flag and join) and closes what its dialogues held open.
void SUmsThreadStop();

void sums_process_mail(int slot);
// Sends the slot's send buffer whole; 1 when all went out, 0 when the connection was lost or
// 5 s passed without progress. The last send result through lastResult when not null.
int ums_send_msg(int slot, int* lastResult);
// Sends bytes whole on the slot's socket, with the same limits as ums_send_msg.
int ums_send_bytes(int slot, const char* data, std::size_t length);
long ums_safe_send(int socket, const void* buffer, std::size_t length, int flags);
// 0 only when the socket has no peer (ENOTCONN), else 1.
int check_socket_connection(int socket);
void SUms_End(int slot);
void SUMS_CheckDeletOption(int slot);
void SUMS_SendDeleteEvt(int channel, std::uint16_t msg_no, std::uint16_t callee_phys);
