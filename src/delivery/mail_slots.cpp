/*
 * Turns mail orders into filled slots and gives the mail thread the helpers it uses on them. An
 * order's elements are looked up one at a time, checked for length and copied with a bound or
 * replaced by a default. The slot becomes SUMS_READY as the last act, which hands it over; an
 * order that cannot be carried out leaves the slot SUMS_IDLE. States are stored with release and
 * read with acquire, so whoever sees a new state also sees the plain fields written before it. The
 * sender, system name and site name are shared by all slots, so the latest order decides them.
 */
#include "delivery/mail_slots.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/app_state.h"
#include "app/registration.h"
#include "app/voice_channel.h"
#include "app/zolan_msg.h"
#include "platform/bytes.h"
#include "platform/mono_clock.h"
#include "sys/app_services.h"
#include "sys/logger.h"

namespace delivery {

// The rows must stay in the order of SumsState, because ums_state_name() uses the state itself as
// the index.
const UmsCmd ums_cmds[kSumsStates] = {
    {SUMS_IDLE, "SUMS_IDLE"},
    {SUMS_READY, "SUMS_READY"},
    {SUMS_HELLO, "SUMS_HELLO"},
    {SUMS_EXT_01, "SUMS_EXT_01"},
    {SUMS_EXT_02, "SUMS_EXT_02"},
    {SUMS_AUTH_LOGIN, "SUMS_AUTH_LOGIN"},
    {SUMS_USERNAME, "SUMS_USERNAME"},
    {SUMS_PASSWORD, "SUMS_PASSWORD"},
    {SUMS_MAIL_FROM, "SUMS_MAIL_FROM"},
    {SUMS_RCPT_TO, "SUMS_RCPT_TO"},
    {SUMS_SND_DATA, "SUMS_SND_DATA"},
    {SUMS_SND_MAIL_HDR, "SUMS_SND_MAIL_HDR"},
    {SUMS_SND_SUB_MAIL_HDR, "SUMS_SND_SUB_MAIL_HDR"},
    {SUMS_SND_FILE, "SUMS_SND_FILE"},
    {SUMS_SND_END, "SUMS_SND_END"},
    {SUMS_SND_QUIT, "SUMS_SND_QUIT"},
};

const char* ums_state_name(std::uint32_t state) { return state < kSumsStates ? ums_cmds[state].name : "?"; }

SUmsChanRec SUms_Chan[kMailSlots];
std::mutex g_mail_texts_lock;
char g_system_name[33] = {};
char g_site_name[25] = {};

namespace {

// Read without a lock, so hooks have to be installed while no other thread sends events or asks
// for channel modes.
MailHooks g_hooks;

void default_send_event(int channel, std::uint8_t code, std::span<const std::uint8_t> payload) {
    send_event_to_pelx(channel, code, static_cast<std::uint16_t>(payload.size()), payload.data());
}

int default_channel_mode(int channel) { return vsf_chan[channel].state.load(); }

using app::element_text;

// The caller number's and the recipient's rule: a value that holds no NUL loses its last byte.
std::string terminated_text(std::span<const std::uint8_t> v, std::size_t max) {
    // Without a NUL, the five bytes "12345" become "1234". The test for empty keeps size() - 1
    // from wrapping on a zero-length value.
    if (std::find(v.begin(), v.end(), std::uint8_t{0}) == v.end() && !v.empty()) v = v.first(v.size() - 1);
    return element_text(v, max);
}

template <std::size_t N>
void copy_text(char (&out)[N], const std::string& s) {
    // N comes from the array itself, so a longer text is cut to N - 1 characters and the result is
    // terminated.
    std::snprintf(out, N, "%s", s.c_str());
}

// "(" + at most 24 characters + ")", or empty for a zero-length value.
template <std::size_t N>
void take_name(char (&out)[N], std::span<const std::uint8_t> v) {
    out[0] = 0;
    if (v.empty()) return;
    // N - 3 leaves room for the two parentheses and the NUL: 24 characters for the 27-byte name
    // fields.
    copy_text(out, "(" + element_text(v, N - 3) + ")");
}

// The value of the first element with the tag, false when there is none.
bool element(std::span<const std::uint8_t> elements, std::uint8_t tag, std::span<const std::uint8_t>* value) {
    // An element is its tag, a length byte and the value, hence e + 2 and e[1]. The span points
    // into the caller's bytes and lasts only as long as they do. A tag of 128 or more counts as
    // absent.
    const std::uint8_t* e = search_ie(elements.data(), tag, static_cast<int>(elements.size()));
    if (e == nullptr || tag >= 128) return false;
    *value = std::span<const std::uint8_t>(e + 2, e[1]);
    return true;
}

// Leaves the state, descriptors, reply reader and AUTH texts alone; those are reset by
// SUms_Init_Chan().
void clear_order(SUmsChanRec& s) {
    s.callee_phys = 0;
    s.callee_logical = 0;
    s.caller_logical = 0;
    s.caller_name[0] = s.callee_name[0] = s.caller_number[0] = 0;
    s.server_addr = 0;
    s.server = sockaddr_in{};
    s.recipient[0] = 0;
    s.attach = 0;
    s.delete_flag = 0;
    s.send_result = 0;
    s.total_size = 0;
    s.bytes_sent = 0;
    s.end_accepted = false;
}

}  // namespace

void install_mail_hooks(const MailHooks& h) { g_hooks = h; }

void send_mail_event(int channel, std::uint8_t code, std::span<const std::uint8_t> payload) {
    (g_hooks.send_event ? g_hooks.send_event : default_send_event)(channel, code, payload);
}

int voice_channel_mode(int channel) {
    return (g_hooks.voice_channel_mode ? g_hooks.voice_channel_mode : default_channel_mode)(channel);
}

}  // namespace delivery

using namespace delivery;

// Forgets the descriptors without closing them, so a caller that holds an open socket or file must
// close it first. The state is stored last, since from then on the slot may be filled again.
void SUms_Init_Chan(int slot) {
    if (slot < 0 || slot >= kMailSlots) return;
    SUmsChanRec& s = SUms_Chan[slot];
    s.socket = -1;
    s.msg_fd = -1;
    s.pre_fd = -1;
    s.remaining = 0;
    s.auth_user[0] = 0;
    s.auth_password[0] = 0;
    s.reply.clear();
    s.b64.reset();
    s.state.store(SUMS_IDLE, std::memory_order_release);
}

// Touches each slot whatever its state, so it must not run while the mail thread is working.
// SUms_Init_Chan() comes last for each slot because it stores SUMS_IDLE.
void SUms_Reset_All() {
    for (int i = 0; i < kMailSlots; ++i) {
        SUmsChanRec& s = SUms_Chan[i];
        s.msg_no = 0;
        clear_order(s);
        s.system_name[0] = 0;
        s.day = s.month = s.year = s.week = s.hour = s.min = s.sec = 0;
        s.msg_path[0] = s.pre_path[0] = 0;
        s.pre_remaining = 0;
        s.audio_size = 0;
        s.channel = 0;
        s.utc_hours[0] = s.utc_minutes[0] = s.utc_sign[0] = 0;
        s.step_time = 0;
        s.send_buf[0] = 0;
        SUms_Init_Chan(i);
    }
}

// Gives the lowest idle slot, or -1 when all are taken. The slot is not reserved: it stays
// SUMS_IDLE until the order is complete, so only one thread may fill slots.
int FindIdlePlace() {
    int found = -1;
    for (int i = 0; i < kMailSlots && found < 0; ++i)
        if (SUms_Chan[i].state.load(std::memory_order_acquire) == SUMS_IDLE) found = i;
    if (tr1_Flag) mt_printf("Find Idle Place : %d \r\n", found);
    return found;
}

// Counts the other slots that are past SUMS_READY, that is, those with a dialogue under way;
// orders still waiting to connect do not count.
int check_send_file_channel(int slot) {
    int n = 0;
    for (int i = 0; i < kMailSlots; ++i)
        if (i != slot && SUms_Chan[i].state.load(std::memory_order_acquire) > SUMS_READY) ++n;
    if (tr1_Flag) mt_printf("[%d] check active e-mail channel : %d \r\n", slot, n);
    return n;
}

int check_send_file(int slot) {
    const int busy = check_send_file_channel(slot) > 0 ? 1 : 0;
    if (tr1_Flag) mt_printf("[%d] check_send_file : %d \r\n", slot, busy);
    return busy;
}

// Counts the voice channels whose mode is 0; connect_pass() opens no new dialogue while this is
// too low.
int check_status_5idles() {
    int idle = 0;
    for (int ch = 0; ch < app::kChannels; ++ch)
        if (voice_channel_mode(ch) == 0) ++idle;
    return idle;
}

// A slot number out of range reads as 0, the same as an idle slot.
int ums_slot_state(int slot) {
    if (slot < 0 || slot >= kMailSlots) return 0;
    return static_cast<int>(SUms_Chan[slot].state.load(std::memory_order_acquire));
}

// Microseconds divided by 10000 give 10 ms units; the 32-bit count wraps after about 497 days.
void set_current_time(std::uint32_t* out) {
    if (out != nullptr) *out = static_cast<std::uint32_t>(platform::mono_now_us() / 10000);
}

bool check_timeout(std::uint32_t start, std::uint32_t span) {
    std::uint32_t now = 0;
    set_current_time(&now);
    // The unsigned difference survives a wrap: start 0xFFFFFFF0 and now 0x10 give 32 units. The
    // comparison is strict, so a span of 500 is exceeded at 501, and spans must stay below 2^31.
    return static_cast<std::int32_t>(now - start) > static_cast<std::int32_t>(span);
}

void kolb_ums_send_msg(const app::Command& c) {
    // The stated length is cut to the bytes really present, so all later lookups stay inside the
    // payload.
    const std::span<const std::uint8_t> p = c.payload.first(std::min<std::size_t>(c.length, c.payload.size()));
    // Bytes 1 and 2 hold the message number and the elements start at byte 3; anything shorter is
    // ignored.
    if (p.size() < 3) return;
    const int slot = FindIdlePlace();
    // With all slots taken the order is dropped; it is not queued.
    if (slot < 0) return;
    SUmsChanRec& s = SUms_Chan[slot];
    // An order carries all it needs: nothing of the slot's earlier order is kept.
    clear_order(s);
    s.channel = static_cast<std::uint8_t>(c.channel);
    s.msg_no = bytes::get_be16(p, 1);
    const auto ies = p.subspan(3);
    std::span<const std::uint8_t> v;

    if (element(ies, kIeCallee, &v)) {
        // Two bytes of physical number, then four of logical number. A value of 2 to 5 bytes still
        // gives the physical one, and the logical one stays 0.
        if (v.size() >= 2) s.callee_phys = bytes::get_be16(v, 0);
        if (v.size() >= 6) s.callee_logical = bytes::get_be32(v, 2);
    }
    if (element(ies, kIeCalleeName, &v)) take_name(s.callee_name, v);
    if (element(ies, kIeCaller, &v) && v.size() >= 6) s.caller_logical = bytes::get_be32(v, 2);
    if (element(ies, kIeCallerName, &v)) take_name(s.caller_name, v);
    if (element(ies, kIeCallerNumber, &v)) copy_text(s.caller_number, terminated_text(v, sizeof s.caller_number - 1));
    if (element(ies, kIeServer, &v) && v.size() >= 4) {
        s.server_addr = bytes::get_be32(v, 0);
        const std::uint32_t lan = ntohl(g_local_ip), mask = ntohl(g_netmask);
        // Any difference under the netmask puts the server in another subnet: third bytes 1 and 2
        // under a mask byte of 255 leave 3. Such a server needs a router, so without one the order
        // is dropped here instead of failing later in connect.
        if (((lan ^ s.server_addr) & mask) != 0 && g_router_ip == 0) {
            if (tr1_Flag)
                mt_printf("%06ld %02d> UMS routing Failed!! : no router[0x%lx]->[0x%lx] \r\n",
                          static_cast<long>(vm_timer_ticks.load()), slot, static_cast<unsigned long>(lan),
                          static_cast<unsigned long>(s.server_addr));
            SUms_Init_Chan(slot);
            return;
        }
    }
    if (element(ies, kIeRecipient, &v)) {
        // A recipient holding "<" or ">" is not copied, so the field stays empty and the length
        // check further down drops the order.
        const std::string to = terminated_text(v, sizeof s.recipient - 1);
        // It goes into "RCPT TO: <...>" and the To header.
        if (to.find_first_of("<>") == std::string::npos) copy_text(s.recipient, to);
    }
    if (element(ies, kIeSystemName, &v)) {
        copy_text(g_system_name, element_text(v, sizeof g_system_name - 1));
    } else {
        const bool model = element(ies, kIeSystemModel, &v) && !v.empty();
        // v[0] is read only when model is true, which guarantees at least one byte.
        copy_text(g_system_name, !model ? "Quarn-JW" : v[0] == 16 ? "Quarn-JW100" : v[0] == 17 ? "Quarn-JW300" : "Quarn-JW");
    }
    std::memcpy(s.system_name, g_system_name, sizeof s.system_name);
    {
        // The lock covers just the write that the mail thread could collide with. An order without
        // a site name empties the shared text.
        const bool site = element(ies, kIeSiteName, &v);
        std::lock_guard l(g_mail_texts_lock);
        copy_text(g_site_name, site ? element_text(v, sizeof g_site_name - 1) : std::string());
    }
    if (element(ies, kIeDate, &v) && v.size() >= 4) {
        s.day = v[0], s.month = v[1], s.year = v[2], s.week = v[3];
    } else {
        // An order without a usable date gets 1 June 2006; year 6 is shown as 2006 in the text
        // part.
        s.day = 1, s.month = 6, s.year = 6, s.week = 4;
    }
    if (element(ies, kIeTime, &v) && v.size() >= 3) {
        s.hour = v[0], s.min = v[1], s.sec = v[2];
    } else {
        s.hour = 1, s.min = 6, s.sec = 6;
    }
    // The AUTH texts go out Base64-encoded: only the length is bounded.
    auto auth = [&](std::uint8_t tag, char (&out)[21]) {
        // Texts are cut to 20 bytes. An absent element leaves an empty text, and the dialogue then
        // skips the login, since it needs both.
        out[0] = 0;
        if (!element(ies, tag, &v)) return;
        const std::size_t n = std::min<std::size_t>(v.size(), sizeof out - 1);
        std::memcpy(out, v.data(), n);
        out[n] = 0;
    };
    auth(kIeAuthUser, s.auth_user);
    auth(kIeAuthPassword, s.auth_password);
    // Attaching is the default when the element is missing or empty. The delete flag is read only
    // with an attachment and otherwise keeps the 0 from clear_order().
    s.attach = element(ies, kIeAttach, &v) && !v.empty() ? v[0] : 1;
    if (s.attach == 1 && element(ies, kIeDelete, &v) && !v.empty()) s.delete_flag = v[0];
    if (element(ies, kIeUtcOffset, &v) && v.size() >= 3) {
        s.utc_sign[0] = v[0] == 0 ? '-' : '+';
        s.utc_sign[1] = 0;
        // Two digits each: 5 gives "05" and 30 gives "30". The % 10 on the tens keeps it to one
        // character, so 123 gives "23".
        const char h[3] = {static_cast<char>('0' + v[1] / 10 % 10), static_cast<char>('0' + v[1] % 10), 0};
        const char m[3] = {static_cast<char>('0' + v[2] / 10 % 10), static_cast<char>('0' + v[2] % 10), 0};
        std::memcpy(s.utc_hours, h, 3);
        std::memcpy(s.utc_minutes, m, 3);
    } else {
        s.utc_sign[0] = '+';
        s.utc_sign[1] = 0;
        copy_text(s.utc_hours, "00");
        copy_text(s.utc_minutes, "00");
    }
    std::uint16_t port = kDefaultSmtpPort;
    if (element(ies, kIePort, &v) && v.size() >= 2) {
        port = bytes::get_be16(v, 0);
        if (tr1_Flag)
            mt_printf("%06ld %02d> email port: %d \r\n", static_cast<long>(vm_timer_ticks.load()), slot, static_cast<int>(port));
    }
    // This changes the shared sender before the checks below, so even an order dropped there has
    // this effect.
    app::apply_mail_sender(element(ies, kIeSender173, &v) ? v : std::span<const std::uint8_t>());

    // No server address would connect to this host itself.
    if (std::strlen(s.recipient) < 2 || s.server_addr == 0 || port == 0) {
        // The slot never left SUMS_IDLE, so the mail thread has not seen the order; this also
        // empties the AUTH texts copied above.
        SUms_Init_Chan(slot);
        return;
    }
    s.server.sin_family = AF_INET;
    s.server.sin_port = htons(port);
    s.server.sin_addr.s_addr = htonl(s.server_addr);
    // Must stay the last write: from here on the mail thread owns the slot.
    s.state.store(SUMS_READY, std::memory_order_release);
}

// The dialogue reads the sender when it builds EHLO and MAIL FROM, so a change also reaches mails
// that have not got that far.
void kolb_ums_change_sender_addr(const app::Command& c) {
    const std::span<const std::uint8_t> p = c.payload.first(std::min<std::size_t>(c.length, c.payload.size()));
    std::span<const std::uint8_t> v;
    // The whole payload is searched: an element 17 that ends it is still found.
    app::apply_mail_sender(element(p, kIeSender174, &v) ? v : std::span<const std::uint8_t>());
    if (tr1_Flag) {
        const app::MailSender m = app::mail_sender();
        mt_printf("%06ld changed : sender e-mail addr[%s], domain_name[%s]\r\n", static_cast<long>(vm_timer_ticks.load()),
                  m.address, m.domain);
    }
}

void ShowUmsChanStatus() {
    mt_printf("\r\n--- show ums status ---\r\n");
    for (int i = 0; i < kMailSlots; ++i) {
        const SUmsChanRec& s = SUms_Chan[i];
        mt_printf(" ums table [%d]\r\n", i);
        mt_printf(" status    [%s]\r\n", ums_state_name(s.state.load(std::memory_order_acquire)));
        mt_printf(" socket #  [%d]\r\n", s.socket);
        mt_printf(" msg #     [%d]\r\n", s.msg_no);
        mt_printf(" usr fd    [%d]\r\n", s.msg_fd);
        mt_printf(" pre fd    [%d]\r\n", s.pre_fd);
        mt_printf(" usr fname [%s]\r\n", s.msg_path);
        mt_printf(" pre fname [%s]\r\n\r\n", s.pre_path);
    }
    for (int ch = 0; ch < app::kChannels; ++ch)
        mt_printf(" vsf_chan[%d].state = %d \r\n", ch, voice_channel_mode(ch));
}
