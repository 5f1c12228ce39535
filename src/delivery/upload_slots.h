// The upload slots: the call server's orders (command 170) to upload one station's mailbox
// messages to an FTP server, the list of the station's message files, and event 168, which
// answers each order at once. Hand-over without a lock: the main thread fills a slot only while
// its control state is 0 and sets it to 1 last; from then on the upload thread owns the slot.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "app/app_state.h"
#include "app/extensions.h"
#include "delivery/smtp_reply.h"

namespace delivery {

inline constexpr int kUploadSlots = app::kUploadSlots;
inline constexpr int kUploadListMax = 2000;
inline constexpr int kUploadNameSize = 10;
inline constexpr std::size_t kUploadDataBuffer = 16384;
inline constexpr std::uint8_t kEvtUploadOrder = 168;
inline constexpr std::uint8_t kUploadAccepted = 1;
inline constexpr std::uint8_t kUploadRefused = 2;
inline constexpr std::uint8_t kUploadUserMessages = 1;

enum FtpControlState : std::uint32_t { FTPCLI_C_IDLE = 0, FTPCLI_C_CONNECT = 1, FTPCLI_C_CONTROL = 2 };
enum FtpDataState : std::uint32_t { FTPCLI_D_IDLE = 0, FTPCLI_D_SEND = 1 };

struct FtpCliSock {
    std::uint8_t kind = 0;
    std::uint8_t sub_kind = 0;
    std::uint8_t connect_tries = 0;
    int control_socket = -1;
    int data_socket = -1;
    std::atomic<std::uint32_t> cstate{FTPCLI_C_IDLE};
    std::uint32_t dstate = FTPCLI_D_IDLE;
    std::int32_t step = -1;
    std::uint32_t step_time = 0;
    char control_buf[512] = {};
    std::uint8_t data_buf[kUploadDataBuffer] = {};
    std::uint32_t server_addr = 0;  // host order
    sockaddr_in local_control{};
    sockaddr_in server_control{};
    sockaddr_in server_data{};
    std::uint16_t port = 0;
    std::int32_t file_index = 0;
    std::int32_t file_count = 0;
    char file_list[kUploadListMax][kUploadNameSize] = {};
    int fd = -1;
    std::uint8_t header_sent = 0;
    std::uint8_t preamble_active = 0;
    char preamble_path[41] = {};  // a header's preamble field whole, and its end
    char message_path[42] = {};
    // Of the dialogue: the server's replies and the time of the last step.
    SmtpReplyReader reply{SmtpReplyReader::Dialect::ftp};
    std::uint32_t reply_time = 0;
};
extern FtpCliSock gsFTPCliSock[kUploadSlots];

}  // namespace delivery

extern std::atomic<std::uint8_t> tr2_Flag;

void kolb_send_msg_to_vp(const app::Command& c);
int kolb_get_usr_file_list(int slot, const char* station);
int kolb_get_sp_file_list(int slot, int sub_kind);
int FindEmptyPlace(std::uint32_t server_addr);
void Initialize_SpBackup_FtpCli();
void Clear_SpBackup_FtpCli(int slot);
// One slot back to its start-up values: its sockets and file closed, the order's fields and
// the server's address and port zeroed, idle.
void SpBackup_Init_FtpCli(int slot);
// The board's state of a slot for the busy test: 0 idle.
int upload_slot_state(int slot);
