// The mail slots: the orders of command 173 waiting for or in their SMTP dialogue, the two mail
// commands (173 orders a mail, 174 changes the sender), the slot operations the mail thread
// shares with them and the 10 ms time base of every mail time-out.
//
// Hand-over without a lock: the main thread fills a slot only while its state is SUMS_IDLE and
// sets SUMS_READY last; from then on the mail thread owns the slot until it stores SUMS_IDLE.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "app/extensions.h"
#include "delivery/base64.h"
#include "delivery/smtp_reply.h"

namespace delivery {

inline constexpr int kMailSlots = 16;
inline constexpr int kMailSendBuffer = 1024;
inline constexpr std::uint16_t kDefaultSmtpPort = 25;

// The dialogue's states; the value is the row of ums_cmds.
enum SumsState : std::uint32_t {
    SUMS_IDLE = 0,
    SUMS_READY,
    SUMS_HELLO,
    SUMS_EXT_01,
    SUMS_EXT_02,
    SUMS_AUTH_LOGIN,
    SUMS_USERNAME,
    SUMS_PASSWORD,
    SUMS_MAIL_FROM,
    SUMS_RCPT_TO,
    SUMS_SND_DATA,
    SUMS_SND_MAIL_HDR,
    SUMS_SND_SUB_MAIL_HDR,
    SUMS_SND_FILE,
    SUMS_SND_END,
    SUMS_SND_QUIT,
    kSumsStates
};
struct UmsCmd {
    std::uint32_t value;
    char name[32];
};
extern const UmsCmd ums_cmds[kSumsStates];
const char* ums_state_name(std::uint32_t state);

// Information elements of command 173 and 174.
enum MailIe : std::uint8_t {
    kIeCallee = 1,
    kIeCaller = 2,
    kIeCallerNumber = 3,
    kIeServer = 8,
    kIeRecipient = 9,
    kIeSystemModel = 10,
    kIeDate = 11,
    kIeTime = 12,
    kIeSender174 = 17,
    kIeAuthUser = 18,
    kIeAuthPassword = 19,
    kIeAttach = 20,
    kIeUtcOffset = 23,
    kIePort = 24,
    kIeDelete = 26,
    kIeSiteName = 48,
    kIeSystemName = 49,
    kIeCallerName = 50,
    kIeCalleeName = 51,
    kIeSender173 = 52,
};

struct SUmsChanRec {
    int socket = -1;
    std::uint16_t msg_no = 0;
    std::uint16_t callee_phys = 0;
    std::uint32_t callee_logical = 0;
    std::uint32_t caller_logical = 0;
    char caller_name[27] = {};
    char callee_name[27] = {};
    char caller_number[26] = {};
    std::uint32_t server_addr = 0;  // host order
    sockaddr_in server{};
    char recipient[40] = {};
    char system_name[33] = {};
    std::uint8_t day = 0, month = 0, year = 0, week = 0;
    std::uint8_t hour = 0, min = 0, sec = 0;
    std::atomic<std::uint32_t> state{SUMS_IDLE};
    char msg_path[40] = {};
    char pre_path[41] = {};  // a header's preamble field whole, and its end
    int msg_fd = -1;
    int pre_fd = -1;
    std::int32_t remaining = 0;
    std::int32_t pre_remaining = 0;
    std::int32_t audio_size = 0;
    char auth_user[21] = {};
    char auth_password[21] = {};
    std::uint8_t attach = 1;
    std::uint8_t channel = 0;
    std::uint8_t delete_flag = 0;
    std::uint8_t send_result = 0;  // 2: the whole attachment was handed to the socket
    std::int32_t total_size = 0;
    std::int32_t bytes_sent = 0;
    char utc_hours[3] = {};
    char utc_minutes[3] = {};
    char utc_sign[2] = {};
    std::uint32_t step_time = 0;
    char send_buf[kMailSendBuffer] = {};
    // Of the dialogue: the server's replies, whether it accepted the end of data, and the
    // attachment text's column.
    SmtpReplyReader reply;
    bool end_accepted = false;
    Base64Lines b64;
};
extern SUmsChanRec SUms_Chan[kMailSlots];

// Texts of the last order, shared by all slots. g_site_name is read by the mail thread when a
// mail's text part is built: under g_mail_texts_lock.
extern std::mutex g_mail_texts_lock;
extern char g_system_name[33];
extern char g_site_name[25];

// What delivery needs of the board; a null member keeps the default: events go to the call
// server (send_event_to_pelx), and a voice channel's mode is its record's state (vsf_chan).
struct MailHooks {
    void (*send_event)(int channel, std::uint8_t code, std::span<const std::uint8_t> payload) = nullptr;
    int (*voice_channel_mode)(int channel) = nullptr;
};
void install_mail_hooks(const MailHooks&);
void send_mail_event(int channel, std::uint8_t code, std::span<const std::uint8_t> payload);
int voice_channel_mode(int channel);

}  // namespace delivery

// Command handlers (the dispatcher's codes 173 and 174).
void kolb_ums_send_msg(const app::Command& c);
void kolb_ums_change_sender_addr(const app::Command& c);

// Slot operations.
void SUms_Init_Chan(int slot);
int FindIdlePlace();
int check_send_file_channel(int slot);
int check_send_file(int slot);
int check_status_5idles();
// The board's state of a slot for the busy test: 0 idle.
int ums_slot_state(int slot);
// Every slot back to its start (the thread's start and tests).
void SUms_Reset_All();

// Time base: 10 ms units of the monotonic clock, a wrapping 32-bit count.
void set_current_time(std::uint32_t* out);
// True when more than span units have passed since start (wrap-safe).
bool check_timeout(std::uint32_t start, std::uint32_t span);

void ShowUmsChanStatus();
