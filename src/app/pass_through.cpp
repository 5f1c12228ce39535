// The stored DSP command rows and their senders.
#include "app/pass_through.h"

#include <cstdio>
#include <vector>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/voice_channel.h"
#include "platform/bytes.h"
#include "sys/logger.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/vapi.h"

using app::PassThruCmd;

// The function code is word 0 of the command, at bytes 4 and 5, behind the length byte, type and
// class.
std::uint16_t PassThruCmd::function_code() const { return bytes::get_le16(command, 4); }
void PassThruCmd::set_function_code(std::uint16_t fc) { bytes::put_le16(command, 4, fc); }
// Word n sits at byte 4 + 2n in little-endian order, so word 1 is at byte 6 and word 2 at byte 8.
// The caller must keep n inside the command array.
std::uint16_t PassThruCmd::word(int n) const { return bytes::get_le16(command, static_cast<std::size_t>(4 + 2 * n)); }
void PassThruCmd::set_word(int n, std::uint16_t value) {
    bytes::put_le16(command, static_cast<std::size_t>(4 + 2 * n), value);
}

namespace app {

// Writes a 12-byte header followed by the command bytes. Storing field by field in little-endian
// order makes the result independent of how the compiler lays out PassThruCmd. The command array
// must fit in the row size less 12.
std::array<std::uint8_t, kPassThruRowSize> encode_row(const PassThruCmd& r) {
    std::array<std::uint8_t, kPassThruRowSize> b{};
    bytes::put_le16(b, 0, r.flags);
    bytes::put_le16(b, 2, r.message_length);
    bytes::put_le16(b, 4, r.channel);
    bytes::put_le16(b, 6, r.reserved);
    bytes::put_le32(b, 8, r.byte_length);
    for (std::size_t i = 0; i < r.command.size(); ++i) b[12 + i] = r.command[i];
    return b;
}

}  // namespace app

// Guards the stored rows below. Senders change and copy a row while holding it, then release it
// before calling the library, so a slow send does not hold up other channels.
std::mutex g_pass_thru_lock;
PassThruCmd g_stPassThruCmds[app::kPassThruRows];
// One ready-made row for each channel, used by the SynEof and SynDat senders in place of a main
// table row.
PassThruCmd g_stSyncEofPassThruCmds[app::kChannels];
PassThruCmd g_stSyncDatPassThruCmds[app::kChannels];
PassThruCmd Redirect_Cmd[app::kRedirectRows];
PassThruCmd g_stConDevGainCmd;
// The coding and direction words last chosen for a channel. Set_PassThru_Cmd puts them into words
// 2 and 3 of the record and play rows, so they must be set before such a row is sent.
std::atomic<std::uint16_t> g_wPacket_Mode_Fifo4[app::kChannels];
std::atomic<std::uint16_t> g_wPacket_Mode_Fifo5[app::kChannels];

namespace {

// A ramp with flat ends: indexes up to 20 give -140, 21 gives -130, 34 gives 0, 40 gives 60, and
// higher ones stay at 60. The steps meet without a jump at either end.
constexpr std::array<std::int16_t, app::kGainLevels> gain_levels() {
    std::array<std::int16_t, app::kGainLevels> g{};
    for (int i = 0; i < app::kGainLevels; ++i)
        g[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i <= 20 ? -140 : i <= 40 ? (i - 34) * 10 : 60);
    return g;
}
constexpr auto kGains = gain_levels();
constexpr std::int16_t kRxGainStart = -140;
constexpr std::int16_t kTxGainStart = 60;
constexpr std::int16_t kTxGainOff = -140;
constexpr int kTxGainMode = 23;

}  // namespace

// Receive and transmit start from the same computed table but stay separate objects, so one curve
// can be changed without the other.
const std::array<std::int16_t, app::kGainLevels> g_GainLevel = kGains;
const std::array<std::int16_t, app::kGainLevels> g_GainTxLevel = kGains;
// Board-wide gains that Set_PassThru_TxGain sends. They are separate from the per-channel values
// below, which Set_PassThru_Gain sends.
std::atomic<std::int16_t> g_usRxGain{kRxGainStart};
std::atomic<std::int16_t> g_usTxGain{kTxGainStart};
std::int16_t g_CurrentRxGain[app::kChannels];
std::int16_t g_CurrentTxGain[app::kChannels];
// The index into g_GainLevel behind a channel's receive gain, not the gain value itself.
std::uint8_t g_oCurrentGain[app::kChannels];

namespace {

using app::kChannelDevice;
constexpr bool C = false;  // connection level
constexpr bool D = true;   // device level

// One row: header, byte length, then the command: its length byte (0: header and content),
// type, class, function code, words from word 1 on, then raw bytes.
PassThruCmd make_row(bool device, std::uint8_t cls, std::uint8_t type, std::uint16_t fc, std::uint32_t row_length,
                     int command_length, std::initializer_list<std::uint16_t> words,
                     std::initializer_list<std::uint8_t> raw = {}, std::size_t zero_tail = 0) {
    // The arguments name class before type, while the command stores type at byte 2 and class at
    // byte 3. Swapping them at a call would still compile, as both are single bytes.
    PassThruCmd r;
    r.flags = app::kRowFlags;
    r.channel = device ? kChannelDevice : 0;
    r.byte_length = row_length;
    r.command[2] = type;
    r.command[3] = cls;
    r.set_function_code(fc);
    // Counting starts at 1 because word 0 already holds the function code.
    int n = 1;
    for (std::uint16_t w : words) r.set_word(n++, w);
    // n is now one past the last word, so this is the first byte behind the words. Two words leave
    // n at 3 and give 4 + 6 = 10.
    std::size_t at = 4 + 2 * static_cast<std::size_t>(n);
    for (std::uint8_t b : raw) r.command[at++] = b;
    at += zero_tail;
    // A command length of 0 asks for the computed one. The row length is passed separately and may
    // be larger: row 6 has a 22-byte command, 4 + 2 * 9, in a row of 24. The result is stored in
    // one byte, so it must stay below 256.
    r.command[0] = static_cast<std::uint8_t>(command_length > 0 ? command_length : static_cast<int>(at));
    return r;
}

// The IPv4 and UDP header of a redirected or multicast frame, network order, lengths and sums 0.
std::vector<std::uint8_t> ip_udp_header(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                                        std::uint16_t sport, std::uint16_t dport) {
    // These 12 bytes and the two addresses make the 20-byte IPv4 header; UDP adds 8, so the result
    // is 28 bytes long. Ports are written high byte first: 33000 is 0x80E8 and becomes 0x80, 0xE8.
    std::vector<std::uint8_t> h = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 128, 17, 0, 0};
    h.insert(h.end(), src.begin(), src.end());
    h.insert(h.end(), dst.begin(), dst.end());
    const std::uint8_t udp[8] = {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport),
                                 static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport), 0, 0, 0, 0};
    h.insert(h.end(), udp, udp + 8);
    return h;
}

// Adds bytes behind a row that make_row built with the given number of words. The count leaves out
// the function code, hence the + 1: for 2 words the bytes start at 10. The length byte is replaced
// because make_row did not know about these bytes; the row length must have been given with them
// in mind.
PassThruCmd with_bytes(PassThruCmd r, int words, const std::vector<std::uint8_t>& raw, int command_length) {
    std::size_t at = 4 + 2 * static_cast<std::size_t>(words + 1);
    for (std::uint8_t b : raw) r.command[at++] = b;
    r.command[0] = static_cast<std::uint8_t>(command_length);
    return r;
}

// The main table as the board starts with it.
void fill_main_table(PassThruCmd* t) {
    // Clearing first means that a row not assigned below holds default contents and not values
    // from an earlier fill. The caller holds g_pass_thru_lock, as this function does not take it.
    for (int i = 0; i < app::kPassThruRows; ++i) t[i] = PassThruCmd{};
    // The index is the row number callers pass to the senders, so rows must not be moved or
    // renumbered. The first listed word is 0 in all rows, and the words that vary start at word 2.
    t[0] = make_row(C, 0xC2, 0x74, 0x0E01, 10, 10, {0, 1});
    t[1] = make_row(C, 0xC2, 0x74, 0x0E01, 10, 10, {0, 0});
    t[2] = make_row(C, 0xC2, 0x74, 0x0E00, 10, 10, {0, 1});
    t[3] = make_row(C, 0xC2, 0x74, 0x0E00, 10, 10, {0, 0});
    t[4] = make_row(C, 0xC2, 0x74, 0x00FB, 10, 0, {0, 1});
    t[5] = make_row(C, 0xC2, 0x74, 0x00FB, 10, 0, {0, 0});
    // Word 3 starts with the A-law value.
    t[6] = make_row(C, 0x02, 0x00, 0x8000, 24, 22, {0, 1, app::kVoiceEnableALaw, 0, 0, 0, 0x3412, 0x7856});
    t[7] = make_row(C, 0x02, 0x00, 0x8000, 12, 10, {0, 0});
    t[8] = make_row(C, 2, 0, 0x8001, 16, 0, {0, 0x1430, 0x3C00, 4, 0});
    t[9] = make_row(C, 2, 0, 0x8001, 16, 0, {0, 0x1438, 0, 4, 0x404});
    t[10] = make_row(C, 2, 0, 0x8001, 16, 0, {0, 0x1432, 0x8000, 4, 0x404});
    t[11] = make_row(C, 2, 0, 0x8092, 12, 0, {0, 0});
    t[12] = make_row(C, 2, 0, 0x8092, 12, 0, {0, 0x101});
    t[13] = make_row(C, 2, 0, 0x8000, 12, 0, {0, 0x10});
    t[14] = make_row(C, 0x02, 0x00, 0x9400, 16, 12, {0, 0x501, 0x502});
    t[15] = make_row(C, 2, 5, 0x9402, 12, 0, {0, 0, 0});
    t[16] = make_row(D, 6, 0, 0x0011, 12, 0, {0, 0});
    t[17] = make_row(C, 2, 0, 0x8002, 12, 0, {0, 0x30, 0});
    t[18] = make_row(D, 6, 0, 0x9310, 8, 0, {0});
    t[19] = make_row(D, 6, 0, 0x9312, 16, 0, {0, 0, 0, 2, 0});
    t[20] = make_row(D, 6, 0, 0x9312, 16, 0, {0, 0, 0, 3, 0});
    t[21] = make_row(D, 6, 0, 0x0111, 16, 0, {0, 0, 1}, {0x01, 0x00, 0x5E, 0x14, 0x13, 0x32});
    t[22] = make_row(D, 5, 0, 0x0000, 10, 0, {0});
    t[23] = make_row(D, 6, 0, 0x0111, 16, 0, {0, 0, 1}, {0x01, 0x00, 0x5E, 0x14, 0x13, 0x29});
    t[24] = make_row(C, 2, 0, 0x9002, 16, 0, {0, 0, 0xE000, 0x100});
    t[25] = make_row(C, 2, 0, 0x9010, 24, 0, {0, 1, 1},
                     {0x01, 0x00, 0x5E, 0x14, 0x13, 0x27, 0x0A, 0x5C, 0x3E, 0x13, 0xDC, 0xFD, 0x08, 0x00});
    {
        // The header's 28 bytes follow the 10 bytes of command start and words, so the command
        // length is 38 in a row of 40.
        const auto h = ip_udp_header({150, 150, 150, 50}, {239, 20, 19, 39}, 33000, 33000);
        t[26] = with_bytes(make_row(C, 2, 0, 0x9000, 40, 0, {0, 0}), 2, h, static_cast<int>(10 + h.size()));
    }
    t[27] = make_row(D, 6, 1, 0x0702, 10, 0, {0});
    t[28] = make_row(D, 6, 1, 0x0703, 10, 0, {0, 9});
    t[29] = make_row(D, 6, 1, 0x0706, 10, 0, {0, 9});
    t[30] = make_row(D, 6, 0, 0x0701, 16, 0, {0, 5, 1, 0});
    t[31] = make_row(D, 0x06, 0x00, 0x0701, 16, 14, {0, 1, 0, 0});
    t[32] = make_row(D, 6, 0, 0x0701, 16, 0, {0, 0x10, 0, 0});
    t[33] = make_row(D, 0x06, 0x00, 0x0706, 36, 34, {0, 0x901, 1, 2, 0, 0xFFFF, 0, 6000, 0, 40000, 1, 5, 1, 0});
    t[34] = make_row(C, 2, 0, 0x8006, 12, 0, {0, 0x9007});
    t[35] = make_row(C, 2, 0, 0x8006, 12, 0, {0, 0});
    t[36] = make_row(C, 2, 0, 0x8002, 12, 0, {0, 0x30});
    t[37] = make_row(C, 2, 0, 0x8002, 12, 0, {0, 0x33});
    t[38] = make_row(D, 0x06, 0x00, 0x0424, 12, 12, {0, 0x1FF, 1});
    t[39] = make_row(D, 0x06, 0x00, 0x0425, 12, 10, {0, 1});
    t[40] = make_row(C, 0x02, 0x00, 0x9400, 16, 14, {0, 0x502, 0x510, 0x14});
    t[41] = make_row(C, 0x02, 0x00, 0x9404, 12, 12, {0, 1, 0});
    t[42] = make_row(C, 2, 0, 0x9403, 8, 0, {0});
    t[43] = make_row(C, 2, 0, 0x9402, 8, 0, {0});
    // The key values of rows 44 and 54 are never sent; their places stay zero here.
    t[44] = make_row(C, 2, 0, 0x8200, 76, 0, {0, 0xA392, 0, 0, 0x70, 0x14A0}, {}, 30 + 18 + 10);
    t[45] = make_row(D, 0x06, 0x00, 0x9332, 28, 28, {0, 1, 0x11F, 4, 0x1C, 0x14, 0x1C, 8, 0x1C, 0x18, 0x1C});
    t[46] = make_row(D, 6, 0, 0x9331, 16, 0, {0, 0, 1, 1});
    t[47] = make_row(D, 6, 0, 0x9330, 16, 0, {0, 0, 1, 0x1F, 0});
    t[48] = make_row(D, 0x06, 0x00, 0x0702, 16, 14, {0, 0, 0, 0});
    t[49] = make_row(D, 0x06, 0x00, 0x0703, 16, 16, {0, 9, 0, 0, 0});
    t[50] = make_row(D, 0x06, 0x00, 0x0701, 16, 14, {0, 1, 0, 0});
    t[51] = make_row(D, 6, 0, 0x0706, 10, 0, {0, 9});
    t[52] = make_row(D, 0x06, 0x01, 0x0025, 10, 8, {0});
    t[53] = make_row(C, 2, 0, 0x8200, 20, 0, {0, 0x8812, 0, 0x70, 0x70, 0x28A0});
    t[54] = make_row(C, 2, 0, 0x8201, 86, 86, {0, 0x800});
    t[55] = make_row(C, 0xC2, 0x74, 0x0803, 12, 10, {0, 1});
    t[56] = make_row(C, 0xC2, 0x74, 0x0803, 12, 10, {0, 0});
    t[57] = make_row(C, 0xC2, 0x74, 0x0802, 12, 10, {0, 1});
    t[58] = make_row(C, 0xC2, 0x74, 0x0802, 12, 10, {0, 0});
    t[59] = make_row(C, 0xC2, 0x74, 0x1010, 12, 10, {0, 1});
    t[60] = make_row(C, 0xC2, 0x74, 0x1011, 12, 10, {0, 1});
    t[61] = make_row(C, 0xC2, 0x74, 0x1012, 12, 10, {0, 1});
    t[62] = make_row(C, 0xC2, 0x74, 0x00FB, 12, 10, {0, 1});
    t[63] = make_row(C, 0xC2, 0x74, 0x00FB, 12, 10, {0, 0});
    t[64] = make_row(C, 0xC2, 0x74, 0x1013, 12, 10, {0, 1});
    t[65] = make_row(C, 0xC2, 0x74, 0x1013, 12, 10, {0, 0});
    // make_row gives its rows the common flags, so these two can get theirs only after they have
    // been built.
    t[64].flags = t[65].flags = app::kRowFlagsTraceRedirect;
    t[66] = make_row(D, 6, 0, 0x0425, 12, 0, {0, 0, 0});
    t[67] = make_row(C, 2, 0, 0x8002, 12, 0, {0, 1, 0});
}

// Rows 0 and 1 place a 14-byte frame header at command byte 10, which puts its source address at
// bytes 16 to 21, where Set_PassThru_Redirect writes the board's MAC. Moving the header means
// changing that offset too.
void fill_redirect_rows(PassThruCmd* t) {
    std::vector<std::uint8_t> eth_ip = {0x00, 0x0D, 0x60, 0xB0, 0xD3, 0x56, 0x0A, 0x5C, 0x3E, 0x14, 0x2B, 0x66, 0x08, 0x00};
    const auto h = ip_udp_header({150, 150, 150, 50}, {150, 150, 150, 62}, 33000, 8002);
    eth_ip.insert(eth_ip.end(), h.begin(), h.end());
    // The frame header of 14 and the IP and UDP headers of 28 make 42 bytes; with the 10 before
    // them the command is 52 long.
    t[0] = with_bytes(make_row(D, 0xC2, 0x78, 0x0004, 52, 0, {0, 4}), 2, eth_ip, 52);
    const std::vector<std::uint8_t> eth = {0x00, 0x0D, 0x60, 0x7F, 0x26, 0x81, 0x0A, 0x5C,
                                           0x3E, 0x14, 0x2B, 0x66, 0x88, 0x9B};
    // Without the IP part the command is 10 + 14 = 24 bytes long.
    t[1] = with_bytes(make_row(D, 0xC2, 0x78, 0x0001, 24, 0, {0, 4}), 2, eth, 24);
    t[2] = make_row(C, 0xC2, 0x74, 0x00FB, 12, 10, {0, 1});
}

// Sends a private copy of a row; the library copies it again before it returns.
int pass_thru(std::uint32_t id, std::uint8_t level, PassThruCmd& copy) {
    // The message points into the copy's command array and does not own it, so the copy must stay
    // alive and unchanged until the call returns.
    GtlMsg msg{};
    msg.flags = copy.flags;
    msg.length = copy.message_length;
    msg.channel_id = copy.channel;
    msg.reserved = copy.reserved;
    msg.data_length = copy.byte_length;
    msg.fifo = copy.command.data();
    return VAPI_PassThru(id, level, &msg, nullptr, nullptr, nullptr);
}

// A pending status means the request was accepted and will finish later, so it is logged as a
// success as well.
bool ok(int status) { return status == 0 || status == vapi::kStatusPending; }
// Read at the time of each send, so a change of nation affects the next command without the tables
// being refilled.
bool mu_law() { return g_nation == app::kNationAmerica; }
bool valid_channel(int ch) { return ch >= 0 && ch < app::kChannels; }
bool valid_row(int r) { return r >= 0 && r < app::kPassThruRows; }

// Takes the lock itself, so a caller must not hold it already: std::mutex is not recursive. The
// return value is built before the lock is released, so it cannot mix old and new words.
PassThruCmd copy_row(const PassThruCmd& r) {
    std::lock_guard<std::mutex> hold(g_pass_thru_lock);
    return r;
}

// The connection-level send of a prepared copy, with the board's log lines.
int send_on_connection(int channel, int row, PassThruCmd& copy) {
    const std::int32_t con = g_uiConId[channel];
    const int status = pass_thru(static_cast<std::uint32_t>(con), vapi::kLevelConnection, copy);
    if (!ok(status)) {
        vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd : FAIL = %d !!!!!!\n", status);
        std::printf("Type : %02d : Set_PassThru_Cmd : FAIL = %d!!!!!!\n", row, status);
    } else {
        vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd : SUCCESS !!!!!!\n");
    }
    return status;
}

// A negative id marks a channel without a connection. Both outcomes are logged here, so callers
// just return. The channel must have been range-checked before it is used as an index.
bool has_connection(int channel, int row) {
    const std::int32_t con = g_uiConId[channel];
    if (con < 0) {
        mt_printf("%d Set_PassThru_Cmd Fail : %d, type : %d \r\n", channel, static_cast<int>(con), row);
        return false;
    }
    vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd : port:%d, type:%d **************@@@@@@@@@@@@@@@@@@@@@@@@@@\n",
                channel, row);
    return true;
}

void set_mode_words(int channel, std::uint16_t fifo4, std::uint16_t fifo5) {
    g_wPacket_Mode_Fifo4[channel] = fifo4;
    g_wPacket_Mode_Fifo5[channel] = fifo5;
}

// FIFO words: high byte 4 mu-law, 5 A-law; low byte the direction.
std::uint16_t law_word(std::uint16_t low) { return static_cast<std::uint16_t>((mu_law() ? 0x400 : 0x500) | low); }

}  // namespace

namespace app {

// Runs once before main through tables_filled below. A later call also drops the channels'
// connection ids, so it belongs where no call is up. The lock is held throughout so that a sender
// cannot copy a half-filled row.
void reset_pass_thru_tables() {
    std::lock_guard<std::mutex> hold(g_pass_thru_lock);
    fill_main_table(g_stPassThruCmds);
    fill_redirect_rows(Redirect_Cmd);
    for (int ch = 0; ch < kChannels; ++ch) {
        g_stSyncEofPassThruCmds[ch] = make_row(C, 2, 0, 0x9403, 8, 8, {0});
        g_stSyncDatPassThruCmds[ch] = make_row(C, 2, 0, 0x9402, 8, 8, {0});
        g_wPacket_Mode_Fifo4[ch] = 0;
        g_wPacket_Mode_Fifo5[ch] = 0;
        g_uiConId[ch] = app::kNoConnection;
        g_CurrentRxGain[ch] = -50;
        g_CurrentTxGain[ch] = 0;
        // Index 34 is the point of the gain table whose level is 0.
        g_oCurrentGain[ch] = 34;
    }
    g_stConDevGainCmd = make_row(C, 2, 0, 0x8005, 12, 12, {0, 0, 0});
    // make_row sets channel 0 for a connection-level row, but this command carries the device
    // channel even though it is sent on a connection.
    g_stConDevGainCmd.channel = kChannelDevice;
    g_usRxGain = kRxGainStart;
    g_usTxGain = kTxGainStart;
}

namespace {
// The tables hold their start contents before main runs.
const bool tables_filled = (reset_pass_thru_tables(), true);
}  // namespace

// Starts at word 2, leaving the function code and word 1 as they are. The change stays in the
// table for later sends until it is written again or the tables are reset. A bad row number is
// ignored, and the words given must fit in the command.
void write_row_words(int row, std::initializer_list<std::uint16_t> words) {
    if (!valid_row(row)) return;
    std::lock_guard<std::mutex> hold(g_pass_thru_lock);
    int n = 2;
    for (std::uint16_t w : words) g_stPassThruCmds[row].set_word(n++, w);
}

}  // namespace app

// Returns -1 for a bad channel or row, 0 when the channel has no connection, and otherwise the
// library's status, which may be pending. Words that depend on the channel or coding are set in
// the private copy, so one channel's values do not reach another through the table.
int Set_PassThru_Cmd(int channel, int row) {
    if (!valid_channel(channel) || !valid_row(row)) return -1;
    if (!has_connection(channel, row)) return 0;
    PassThruCmd copy;
    {
        std::lock_guard<std::mutex> hold(g_pass_thru_lock);
        if (row == app::rows::kVoiceOptions) {
            // Prepared for mu-law and never sent.
            if (mu_law()) {
                g_stPassThruCmds[row].set_word(2, 0x1431);
                g_stPassThruCmds[row].set_word(3, 4);
            }
            return 0;
        }
        copy = g_stPassThruCmds[row];
    }
    if (row == app::rows::kVoiceEnable) {
        // From the law of this connect: a word kept from an earlier mu-law connect would put an
        // A-law channel in the wrong coding.
        copy.set_word(3, mu_law() ? app::kVoiceEnableMuLaw : app::kVoiceEnableALaw);
    } else if (row == app::rows::kRecordMode || row == app::rows::kPlayMode) {
        // These come from the channel's last set_mode_words call and replace the words stored in
        // the table row.
        copy.set_word(2, g_wPacket_Mode_Fifo4[channel]);
        copy.set_word(3, g_wPacket_Mode_Fifo5[channel]);
    }
    return send_on_connection(channel, row, copy);
}

// Sends the row just as the table holds it, without the coding and mode words that
// Set_PassThru_Cmd fills in. send_indication_response_data relies on this after setting the
// function code.
int Set_PassThru_Cmd_ind(int channel, int row) {
    if (!valid_channel(channel) || !valid_row(row)) return -1;
    if (!has_connection(channel, row)) return 0;
    PassThruCmd copy = copy_row(g_stPassThruCmds[row]);
    return send_on_connection(channel, row, copy);
}

// The command comes from the channel's own row; the row argument appears in the log lines alone.
// Besides a connection the channel needs an open descriptor, and without either the result is 0
// and nothing is sent.
int Set_PassThru_CmdSynEof(int channel, int row) {
    if (!valid_channel(channel)) return -1;
    const std::int32_t con = g_uiConId[channel];
    const int fd = vsf_chan[channel].fd;
    if (con < 0 || fd < 0) {
        mt_printf("%02d Set_PassThru_CmdSynEof Fail : %d, type : %d \r\n", channel, static_cast<int>(con), row);
        return 0;
    }
    vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd : port:%d, type:%d **************@@@@@@@@@@@@@@@@@@@@@@@@@@\n",
                channel, row);
    PassThruCmd copy = copy_row(g_stSyncEofPassThruCmds[channel]);
    const int status = pass_thru(static_cast<std::uint32_t>(con), vapi::kLevelConnection, copy);
    if (!ok(status)) mt_printf("%02d Set_PassThru_CmdSynEof : FAIL = %d !!!!!!\n", channel, status);
    else vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd : SUCCESS !!!!!!\n");
    return status;
}

// Expects a connected channel, as the id is passed on as it stands. As with SynEof, row is used
// for logging and the command comes from the channel's own table entry.
int Set_PassThru_CmdSynDat(int channel, int row) {
    if (!valid_channel(channel)) return -1;
    vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd : port:%d, type:%d **************@@@@@@@@@@@@@@@@@@@@@@@@@@\n",
                channel, row);
    PassThruCmd copy = copy_row(g_stSyncDatPassThruCmds[channel]);
    const int status = pass_thru(static_cast<std::uint32_t>(static_cast<std::int32_t>(g_uiConId[channel])),
                                 vapi::kLevelConnection, copy);
    if (!ok(status)) mt_printf("Set_PassThru_Cmd : FAIL = %d !!!!!!\n", status);
    else vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd : SUCCESS !!!!!!\n");
    return status;
}

// For callers that hold a connection id and not a channel number. With no channel known, the
// per-channel mode words and the coding are not filled in, so the row goes out as stored.
int Set_PassThru_Cmd_ConID(int connection_id, int row) {
    if (!valid_row(row)) return -1;
    vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd_ConID : conid:%d, type:%d @@@@@@@\n", connection_id, row);
    PassThruCmd copy = copy_row(g_stPassThruCmds[row]);
    const int status = pass_thru(static_cast<std::uint32_t>(connection_id), vapi::kLevelConnection, copy);
    if (!ok(status)) vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd_ConID : FAIL = %d !!!!!!\n", status);
    else vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd_ConID : SUCCESS !!!!!!\n");
    return status;
}

// Device-level commands belong to no connection, so the id is 0. A failure is traced at level 7,
// unlike the level 1 of the other messages.
int Set_PassThru_Cmd_Device(int row) {
    if (!valid_row(row)) return -1;
    vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd_Device : type:%d **************\n", row);
    PassThruCmd copy = copy_row(g_stPassThruCmds[row]);
    const int status = pass_thru(0, vapi::kLevelDevice, copy);
    if (ok(status)) vapi::trace(vapi::kModApp, 1, "Set_PassThru_Cmd_Device SUCCESS: type:%d **************\n", row);
    else vapi::trace(vapi::kModApp, 7, "Set_PassThru_Cmd_Device Failed: type:%d **************\n", row);
    return status;
}

// direction is the row index in Redirect_Cmd. The MAC is written at send time because the table is
// filled before main, when g_macaddr has not yet been read from the boot environment.
int Set_PassThru_Redirect(int direction) {
    if (direction < 0 || direction >= app::kRedirectRows) return -1;
    vapi::trace(vapi::kModApp, 1, "Set_PassThru_Redirect : type:%d **************\r\n", direction);
    PassThruCmd copy;
    {
        std::lock_guard<std::mutex> hold(g_pass_thru_lock);
        // Rows 0 and 1 carry a frame header; its source is the board's LAN MAC.
        if (direction < 2)
            for (int i = 0; i < 6; ++i) Redirect_Cmd[direction].command[16 + static_cast<std::size_t>(i)] = g_macaddr[i];
        copy = Redirect_Cmd[direction];
    }
    return pass_thru(0, vapi::kLevelDevice, copy);
}

// index and mode play different parts: index just updates the channel's remembered transmit gain,
// which Set_PassThru_Gain sends later, while mode decides what goes out now. An index or mode of 0
// leaves the remembered gain alone.
int Set_PassThru_TxGain(int channel, int index, int mode) {
    if (!valid_channel(channel)) return -1;
    vapi::trace(vapi::kModApp, 1, "passthrough - tx_gain ch[%d], gain[%d]\r\n", channel, index);
    if (index != 0 && mode != 0 && index > 0 && index < app::kGainLevels) g_CurrentTxGain[channel] = g_GainTxLevel[index];
    PassThruCmd copy;
    {
        std::lock_guard<std::mutex> hold(g_pass_thru_lock);
        g_stConDevGainCmd.set_word(2, static_cast<std::uint16_t>(g_usRxGain.load()));
        // With the start values, mode 23 sends receive -140 and transmit 60, and another mode
        // sends -140 for both. The cast keeps the two's complement bits, so -140 travels as
        // 0xFF74.
        g_stConDevGainCmd.set_word(3, static_cast<std::uint16_t>(mode == kTxGainMode ? g_usTxGain.load() : kTxGainOff));
        copy = g_stConDevGainCmd;
    }
    const int status = pass_thru(static_cast<std::uint32_t>(static_cast<std::int32_t>(g_uiConId[channel])),
                                 vapi::kLevelConnection, copy);
    if (ok(status)) vapi::trace(vapi::kModApp, 1, "Set_PassThru_TxGain SUCCESS\r\n");
    else vapi::trace(vapi::kModApp, 1, "Set_PassThru_TxGain Failed\r\n");
    return status;
}

// Index 0 and indexes beyond the table return 0 without sending, so index 0 does not mute. On a
// freshly reset channel, index 30 sends a receive gain of -40, from (30 - 34) * 10, and a transmit
// gain of 0.
int Set_PassThru_Gain(int channel, int index) {
    if (!valid_channel(channel) || index <= 0 || index >= app::kGainLevels) return 0;
    vapi::trace(vapi::kModApp, 1, "passthrough - rx_gain ch[%d], gain[%d]\r\n", channel, index);
    // An index outside the table is read as 0 so that the lookup below stays in bounds.
    const int current = g_oCurrentGain[channel] < app::kGainLevels ? g_oCurrentGain[channel] : 0;
    // The stored index moves only when the level really changes: going from 5 to 20 keeps 5, since
    // both stand for -140.
    if (g_GainLevel[current] != g_GainLevel[index]) g_oCurrentGain[channel] = static_cast<std::uint8_t>(index);
    g_CurrentRxGain[channel] = g_GainLevel[index];
    PassThruCmd copy;
    {
        std::lock_guard<std::mutex> hold(g_pass_thru_lock);
        // One gain row serves all channels, so both words are written and copied under a single
        // hold of the lock; otherwise another channel's gains could slip in between.
        g_stConDevGainCmd.set_word(2, static_cast<std::uint16_t>(g_CurrentRxGain[channel]));
        g_stConDevGainCmd.set_word(3, static_cast<std::uint16_t>(g_CurrentTxGain[channel]));
        copy = g_stConDevGainCmd;
    }
    return pass_thru(static_cast<std::uint32_t>(static_cast<std::int32_t>(g_uiConId[channel])), vapi::kLevelConnection,
                     copy);
}

void set_channel_to_idle_mode(int channel) { Set_PassThru_Cmd(channel, app::rows::kIdle); }

// Shares the play row with set_channel_mode_to_play and differs in the first word: 0x400 and 0x410
// are sent for mu-law, 0x500 and 0x510 for A-law. The prompt start is set to 0 before the mode
// changes.
void set_channel_mode_vop(int channel) {
    if (!valid_channel(channel)) return;
    write_prompt_start(channel, 0);
    set_mode_words(channel, law_word(0x00), law_word(0x10));
    Set_PassThru_Cmd(channel, app::rows::kPlayMode);
}

// Stores 0x402 and 0x410 for mu-law, or 0x502 and 0x510 for A-law. The words must be stored before
// the send, which reads them back for this channel.
void set_channel_mode_to_play(int channel) {
    if (!valid_channel(channel)) return;
    set_mode_words(channel, law_word(0x02), law_word(0x10));
    Set_PassThru_Cmd(channel, app::rows::kPlayMode);
}

// Both words get the same direction, 0x401 for mu-law or 0x501 for A-law, and go out with the
// record row.
void set_channel_mode_to_record(int channel) {
    if (!valid_channel(channel)) return;
    set_mode_words(channel, law_word(0x01), law_word(0x01));
    Set_PassThru_Cmd(channel, app::rows::kRecordMode);
}

namespace {
// The row is shared by the channels, so the switch word is set and copied under one hold of the
// lock. Going through Set_PassThru_Cmd would mean releasing it in between, and another channel
// could then change the word.
void flow_control(int channel, std::uint16_t on) {
    if (!valid_channel(channel) || !has_connection(channel, app::rows::kFlowControl)) return;
    PassThruCmd copy;
    {
        std::lock_guard<std::mutex> hold(g_pass_thru_lock);
        g_stPassThruCmds[app::rows::kFlowControl].set_word(2, on);
        copy = g_stPassThruCmds[app::rows::kFlowControl];
    }
    send_on_connection(channel, app::rows::kFlowControl, copy);
}
}  // namespace

void set_flow_control_disable(int channel) { flow_control(channel, 0); }
void set_flow_control_enable(int channel) { flow_control(channel, 1); }

// Answers with the channel's ind_word as the function code and leaves the other words of the row
// alone. The inner block ends the lock before the send, because Set_PassThru_Cmd_ind takes the
// same non-recursive mutex and would otherwise block for good.
void send_indication_response_data(int channel) {
    if (!valid_channel(channel)) return;
    {
        std::lock_guard<std::mutex> hold(g_pass_thru_lock);
        g_stPassThruCmds[app::rows::kIndicationResponse].set_function_code(vsf_chan[channel].ind_word);
    }
    Set_PassThru_Cmd_ind(channel, app::rows::kIndicationResponse);
}
