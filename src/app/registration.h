// Registration with the call server and the keep-alive polls in both directions; the call
// server's restart notice and information. Main thread only, but polling_ack, which the DSP
// receive thread sends too.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace app {

inline constexpr std::int32_t kFirstRegistrationTick = 10;
inline constexpr std::int32_t kRegistrationRetry = 500;
inline constexpr std::int32_t kAnswerGrace = 12000;
inline constexpr std::uint16_t kOwnPollEvery = 2000;
inline constexpr std::uint16_t kOwnPollLast = 8000;
inline constexpr std::uint16_t kOwnPollLoss = 10000;
inline constexpr std::uint16_t kServerPollLoss = 13999;
inline constexpr std::size_t kRegistrationPayload = 73;

// The registration payload as send_zolan_regmsg sends it (reads the PLD version byte anew).
std::vector<std::uint8_t> registration_payload(std::uint8_t reset_cause);

// The built-in mail senders, for the nation 0x1FFF and for every other.
inline constexpr const char* kDefaultSenderAmerica = "voicemail@vmboard-us.local";
inline constexpr const char* kDefaultSender = "voicemail@vmboard.local";

// The sender rule of the registration answer and the mail commands: the value's text up to its
// first NUL (control bytes dropped, at most 64 characters) when it holds an "@" and no "<" or
// ">", else the default sender of the current nation; the domain is the text after the first
// "@". Sets g_sndemail and g_domain_name under their lock.
void apply_mail_sender(std::span<const std::uint8_t> value);

// A copy of the mail sender, taken under its lock.
struct MailSender {
    char address[65];
    char domain[32];
};
MailSender mail_sender();

// Applies a nation as the registration answer and command 7 do.
void apply_nation(std::uint16_t nation);

}  // namespace app

void process_registration();
void send_zolan_regmsg(int unicast, std::uint8_t reset_cause);
void callid_set_ack(int channel, std::uint8_t slot, const std::uint8_t* payload, int length);
void parse_callid_set(int channel, int length, const std::uint8_t* payload);
void end_of_recv_cmd();
void process_polling();
void Cmd_Polling(int channel, const std::uint8_t* payload, int length);
void Polling_Event();
void polling_ack(int channel);
void pelx_restart(int channel, const std::uint8_t* payload, int length);
void parse_pelx_info(int length, const std::uint8_t* payload);
int check_all_msp_ch_state();
int find_msg_num(const std::uint8_t* buffer);
