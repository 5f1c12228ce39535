/*
 * Packs a handler's arguments into a command whose parameters start at byte 8, then passes it to
 * the send call or adds it to the caller's list. Plain word layouts go through simple(); builders
 * with network-order fields, byte copies or list support fill a Command themselves. Arguments are
 * checked before sending because fields are packed by shifting, and an oversized value could spill
 * into its neighbour. VCORE_ExtractVoIPParams goes the other way, from command bytes to the VoIP
 * block, so its bit positions must remain the inverse of the builders'. VLAN, priority and DSCP
 * come from globals read at build time.
 */
#include "vapi/command_builders.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "sys/app_services.h"
#include "vapi/app_hooks.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"

using namespace vapi;

namespace {

// Value of g_wVlanTag that means untagged frames; VCORE_SendEthMacAddr then builds the shorter
// header.
constexpr std::uint16_t kNoVlan = 0xFFFF;

// One command in a zeroed area, with room for the list end the send adds.
struct Command {
    // Builders rely on the zero fill: a field they do not write goes out as 0. The 4 spare bytes
    // bring the room before the list end to 256, enough for the 255-byte maximum VCORE_SendData
    // accepts.
    std::array<std::uint8_t, kSyncDatLength + kListEndSize + 4> area{};
    GtlMsg msg{};
    // msg.fifo points into this object's own area, so a copied Command would still refer to the
    // original's bytes; pass it by reference. The pointer is set before the setup call, which is
    // given nothing else to find the area by.
    Command(std::uint16_t channel, std::uint8_t cls, std::uint16_t fc, std::uint8_t length,
            std::uint8_t type = kTypeCommand) {
        msg.fifo = area.data();
        VCORE_SetupCmdMsg(&msg, channel, cls, type, fc, length);
    }
    // Offsets count from the start of the command, header included, so the first parameter word is
    // at 8. The be variants are for fields that keep network byte order inside the command.
    void word(std::size_t offset, std::uint16_t v) { bytes::put_le16(area, offset, v); }
    void be16(std::size_t offset, std::uint16_t v) { bytes::put_be16(area, offset, v); }
    void be32(std::size_t offset, std::uint32_t v) { bytes::put_be32(area, offset, v); }
};

std::uint16_t channel_of(const ChannelRecord* ch) { return ch->dsp_channel; }
bool supervisory(const ChannelRecord* ch) { return ch->dsp_channel == kSupervisoryChannel; }

int send(ChannelRecord* ch, Command& c) { return VCORE_SendMSPReq(ch, &c.msg); }

// Appends a built command to a handler's list, or sends it alone when there is none.
int send_or_append(ChannelRecord* ch, Command& c, GtlMsg* list) {
    // Without a list the command goes out at once and the result is the send's status; with one, 0
    // means only that it was appended.
    if (list == nullptr) return send(ch, c);
    const std::uint32_t previous = list->length;
    const std::uint32_t added = c.msg.length;
    // Room for the list end is reserved on every append, so the end can still be added after the
    // last command. A command that does not fit leaves the list as it was.
    if (list->fifo == nullptr || previous + added + kListEndSize > kCommandListArea) return kStatusInvalidParam;
    std::memcpy(list->fifo + previous, c.area.data(), added);
    // The list takes the flags and channel of the command appended last, so commands put in one
    // list should be for the same channel.
    list->flags = c.msg.flags;
    list->channel_id = c.msg.channel_id;
    list->length = static_cast<std::uint16_t>(previous + added);
    list->data_length = list->length;
    // Byte 1 of the area is the index of the first command in the list. It is refreshed from the
    // channel record on each append, with the semaphore held for the read of command_index.
    UT_SemWait(ch->index_sem, kUtWaitForever);
    list->fifo[1] = ch->command_index;
    UT_SemPost(ch->index_sem);
    return 0;
}

// True when the n options are each 0 or 1, so that each fills exactly one bit when shifted into a
// word.
bool all_bits(const std::uint8_t* o, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (o[i] > 1) return false;
    return true;
}

// Builds and sends a command made of 16-bit words. The length decides what belongs to the command:
// a word listed at or past it is written to the area but lies outside the command. With
// to_supervisor the command is addressed to the supervisory channel, while the send still runs on
// ch and its current request.
int simple(ChannelRecord* ch, std::uint8_t cls, std::uint16_t fc, std::uint8_t length,
           std::initializer_list<std::pair<std::size_t, std::uint16_t>> words, bool to_supervisor = false) {
    if (ch == nullptr) return kStatusInvalidParam;
    Command c(to_supervisor ? kSupervisoryChannel : channel_of(ch), cls, fc, length);
    for (const auto& [offset, value] : words) c.word(offset, value);
    return send(ch, c);
}

// Bounded reads of one command: 0 past its length.
struct CommandView {
    // n is the number of readable bytes at p. Since reads past it give 0, a caller that must tell
    // a missing field from a zero one has to compare n itself.
    const std::uint8_t* p;
    std::size_t n;
    std::uint16_t word(std::size_t off) const { return off + 2 <= n ? static_cast<std::uint16_t>(p[off] | (p[off + 1] << 8)) : 0; }
    std::uint8_t byte(std::size_t off) const { return off < n ? p[off] : 0; }
    std::uint16_t be16(std::size_t off) const { return off + 2 <= n ? static_cast<std::uint16_t>((p[off] << 8) | p[off + 1]) : 0; }
};

std::uint8_t bit(std::uint16_t w, unsigned b) { return static_cast<std::uint8_t>((w >> b) & 1); }
// Takes bits hi down to lo, both included: bits(w, 12, 10) shifts right by 10 and masks with 7.
// The result is 8 bits wide, so a field may not be wider than that.
std::uint8_t bits(std::uint16_t w, unsigned hi, unsigned lo) {
    return static_cast<std::uint8_t>((w >> lo) & ((1u << (hi - lo + 1)) - 1));
}

// parameters is untyped, and the channel type alone tells which block it points to. Other channel
// types have no IP header block here and give null.
IpHeaderBlock* ip_block_of(ChannelRecord* ch) {
    if (ch->parameters == nullptr) return nullptr;
    if (ch->type == kChannelTypeVoip) return &static_cast<VoipDefaults*>(ch->parameters)->ip_header;
    if (ch->type == kChannelTypeFoip) return &static_cast<FoipDefaults*>(ch->parameters)->ip_header;
    return nullptr;
}

}  // namespace

int VCORE_VoIPLoopback(ChannelRecord* ch, std::uint16_t other_channel, std::uint8_t loop_type) {
    // Types 5 and 6 name a second channel and need the 12-byte form. Types 8 to 10 are sent as
    // type 0 in the 10-byte form, so type 9 puts 0 in word 8, while type 3 puts 3 there.
    const bool two_way = loop_type == 5 || loop_type == 6;
    const bool zero_type = loop_type == 8 || loop_type == 9 || loop_type == 10;
    return simple(ch, kClassChannel, 0x8012, two_way ? 12 : 10,
                  {{8, zero_type ? std::uint16_t{0} : loop_type}, {10, two_way ? other_channel : std::uint16_t{0}}});
}

int VCORE_ThcModeEnable(ChannelRecord* ch) { return simple(ch, kClassChannel, 0x9201, 8, {}); }

int VCORE_ThcRedirectRx(ChannelRecord* ch, std::uint16_t value) {
    return simple(ch, kClassChannel, 0x9200, 10, {{8, value}, {10, 0}});
}

int VCORE_SendEthMacAddr(ChannelRecord* ch, const std::uint8_t* src_mac, const std::uint8_t* dest_mac) {
    if (ch == nullptr || src_mac == nullptr || dest_mac == nullptr) return kStatusInvalidParam;
    const bool sup = supervisory(ch);
    // Read once, so that the command length, the choice of layout and the tag written below agree
    // even if the global changes meanwhile.
    const std::uint16_t vlan_tag = g_wVlanTag;
    const bool vlan = vlan_tag != kNoVlan;
    // 24 bytes are the 8-byte header, one word, two 6-byte addresses and the EtherType; a VLAN tag
    // adds 4. The supervisory channel uses the device form of the command, other channels the
    // channel form, with the same layout.
    Command c(channel_of(ch), sup ? kClassDevice : kClassChannel, sup ? 0x0100 : 0x9010, vlan ? 28 : 24);
    c.word(8, 1);
    std::memcpy(c.area.data() + 10, dest_mac, 6);
    std::memcpy(c.area.data() + 16, src_mac, 6);
    if (vlan) {
        // An 802.1Q tag: the identifier 0x8100, then priority in the top 3 bits and VLAN number in
        // the low 12, then the IPv4 EtherType. Priority 5 with VLAN 100 gives 0xA000 | 0x0064 =
        // 0xA064.
        c.be16(22, 0x8100);
        c.be16(24, static_cast<std::uint16_t>(((g_oPriorityTag.load() & 7u) << 13) | (vlan_tag & 0x0FFFu)));
        c.be16(26, 0x0800);
    } else {
        c.be16(22, 0x0800);
    }
    return send(ch, c);
}

int VCORE_IpServiceConfig(ChannelRecord* ch, std::uint8_t a, std::uint8_t b) {
    // Bit 0 of a goes to bit 0 and the low two bits of b to bits 8 and 9; higher bits are dropped,
    // not refused. a = 1, b = 2 gives 0x0201.
    return simple(ch, kClassDevice, 0x0302, 10, {{8, static_cast<std::uint16_t>((a & 1) + ((b & 3) << 8))}});
}

int VCORE_SetIpAddr(ChannelRecord* ch, std::uint32_t address) {
    if (ch == nullptr) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassDevice, 0x0303, 12);
    bytes::put_host32(c.area, 8, address);
    return send(ch, c);
}

int VCORE_SetIpAddrList(ChannelRecord* ch, const std::uint32_t* addresses, unsigned count) {
    // The limit also keeps the length within its byte: 10 addresses make 48 bytes. A count of 0 is
    // accepted and sends the bare 8-byte header.
    if (ch == nullptr || addresses == nullptr || count > kMaxIpAddresses) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassDevice, 0x010F, static_cast<std::uint8_t>(8 + 4 * count));
    for (unsigned i = 0; i < count; ++i) bytes::put_host32(c.area, 8 + 4 * i, addresses[i]);
    return send(ch, c);
}

int VCORE_EnableARP(ChannelRecord* ch) { return simple(ch, kClassDevice, 0x0105, 10, {{8, 1}}); }

int VCORE_EnableICMP(ChannelRecord* ch) { return simple(ch, kClassDevice, 0x0304, 10, {{8, 0xFF01}}); }

int VCORE_SetIpHdrChnl(ChannelRecord* ch, const IpHeaderOverride* ov) {
    if (ch == nullptr) return kStatusInvalidParam;
    IpHeaderBlock* blk = ip_block_of(ch);
    if (blk == nullptr) return kStatusInvalidParam;
    // The DSCP fills the upper six bits of the type-of-service byte, so 46 becomes 184 (0xB8).
    // This is written into the channel's block and stays there, replacing a value mirrored from a
    // passed-through command; a FoIP channel keeps its own.
    if (ch->type == kChannelTypeVoip) blk->type_of_service = static_cast<std::uint8_t>(g_ucDSCP * 4);
    const bool sup = supervisory(ch);
    // 38 bytes are the header and option word (10), a 20-byte IP header and an 8-byte UDP header.
    Command c(channel_of(ch), sup ? kClassDevice : kClassChannel, sup ? 0x0300 : 0x9000, 38);
    c.word(8, static_cast<std::uint16_t>(((blk->option_bit & 1) << 8) | blk->option_byte));
    // Version in the high nibble and header length in the low one: version 4 with length 5 gives
    // 0x45.
    c.area[10] = static_cast<std::uint8_t>((blk->version << 4) | (blk->header_length & 0x0F));
    c.area[11] = blk->type_of_service;
    // The block's 16-bit fields go out as plain little-endian words, and the 0x9000 case of
    // VCORE_ExtractVoIPParams reads them the same way. The addresses and ports below are
    // host-order values and need the big-endian writes.
    c.word(12, blk->total_length);
    c.word(14, blk->identification);
    c.word(16, blk->flags_fragment);
    c.area[18] = blk->ttl;
    c.area[19] = blk->protocol;
    c.word(20, blk->checksum);
    // An override supplies both addresses and both ports, never just some of them. Without one the
    // source address is copied byte for byte from the device record, and stays 0 when the channel
    // has no device.
    if (ov != nullptr) c.be32(22, ov->src_ip);
    else if (ch->device != nullptr) std::memcpy(c.area.data() + 22, ch->device->ip_address, 4);
    c.be32(26, ov ? ov->dest_ip : ch->dest_ip);
    c.be16(30, ov ? ov->src_port : ch->src_port);
    c.be16(32, ov ? ov->dest_port : ch->dest_port);
    c.word(34, blk->udp_length);
    c.word(36, blk->udp_checksum);
    return send(ch, c);
}

int VCORE_PlTypSet(ChannelRecord* ch, std::uint8_t a, std::uint8_t b, std::uint8_t direction) {
    // Direction 1 selects 0x802D; every other value selects 0x802B.
    return simple(ch, kClassChannel, direction == 1 ? 0x802D : 0x802B, 10, {{8, static_cast<std::uint16_t>((a << 8) + b)}});
}

int VCORE_SendNteCmd(ChannelRecord* ch, std::uint32_t a, std::uint32_t b, std::uint16_t c, std::uint16_t d,
                     std::uint16_t e) {
    const auto hi = [](std::uint32_t v) { return static_cast<std::uint16_t>(v >> 16); };
    const auto lo = [](std::uint32_t v) { return static_cast<std::uint16_t>(v); };
    // With c equal to 0 only a is sent, in the 12-byte form, and b, d and e are ignored. Each
    // 32-bit value is split with its high half at the lower offset: 0x11223344 puts 0x1122 in word
    // 8 and 0x3344 in word 10.
    if (c == 0) return simple(ch, kClassChannel, 0x801E, 12, {{8, hi(a)}, {10, lo(a)}});
    return simple(ch, kClassChannel, 0x801E, 22,
                  {{8, hi(a)}, {10, lo(a)}, {12, c}, {14, e}, {16, hi(b)}, {18, lo(b)}, {20, d}});
}

int VCORE_HoldParticipant(ChannelRecord* ch, std::uint8_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    // The words do not follow the argument order: d comes first, then c, a and b.
    return simple(ch, kClassDevice, 0x9315, 16, {{8, d}, {10, c}, {12, a}, {14, b}}, true);
}

int VCORE_MuteParticipant(ChannelRecord* participant, std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    if (participant == nullptr || participant->device == nullptr) return kStatusInvalidParam;
    // Sent through the supervisory record of the participant's device, not the participant's own
    // record, so it belongs to the request current there.
    return simple(&participant->device->supervisory, kClassDevice, 0x9314, 14, {{8, c}, {10, b}, {12, a}}, true);
}

int VCORE_SelectTdm(ChannelRecord* ch, const TdmParams* t) {
    if (ch == nullptr || t == nullptr) return kStatusInvalidParam;
    if (t->bus_mode != 1 && t->bus_mode != 2 && t->bus_mode != 4) return kStatusInvalidParam;
    // The mode doubles as the number of buses. As it is at most 4, this check also keeps the loop
    // inside buses[4]; a count of 0 passes.
    if (t->bus_count > t->bus_mode) return kStatusInvalidParam;
    for (unsigned i = 0; i < t->bus_count; ++i) {
        const TdmBusEntry& e = t->buses[i];
        if (e.bus_id >= t->bus_mode || !all_bits(e.options, 10) || e.frame < 3 || e.frame > 1023 ||
            e.value1 >= 4096 || e.value2 >= 4096)
            return kStatusInvalidParam;
    }
    // The bus entries are only checked here and the command carries the mode alone;
    // VCORE_SetupTdmParam sends the settings of one bus.
    return simple(ch, kClassDevice, 0x0417, 10, {{8, t->bus_mode}});
}

int VCORE_TdmEnableBus(ChannelRecord* ch, std::uint8_t value) { return simple(ch, kClassDevice, 0x0405, 10, {{8, value}}); }

int VCORE_SetupTdmParam(ChannelRecord* ch, const TdmBusEntry* e) {
    if (e == nullptr) return kStatusInvalidParam;
    // The first eight options take bits 15 down to 8 above the low byte of frame. The rest of
    // frame goes into word 14 under the bus number: frame 1023 on bus 1 gives 0xFF here and (1 <<
    // 2) + 3 = 7 there. The values must already be in the ranges VCORE_SelectTdm checks, or the
    // sums carry into neighbouring fields.
    std::uint16_t w8 = e->frame & 0xFF;
    for (unsigned i = 0; i < 8; ++i) w8 = static_cast<std::uint16_t>(w8 + (e->options[i] << (15 - i)));
    // value1 is split around two options: its top two bits go to 15 and 14, its low ten to 9 down
    // to 0. With both options 0, 0xC05 becomes 0xC000 + 0x005 = 0xC005.
    const std::uint16_t w10 = static_cast<std::uint16_t>((e->options[8] << 11) + (e->options[9] << 10) +
                                                         (((e->value1 >> 10) & 3) << 14) + (e->value1 & 0x3FF));
    return simple(ch, kClassDevice, 0x0407, 16,
                  {{8, w8}, {10, w10}, {12, e->value2}, {14, static_cast<std::uint16_t>((e->bus_id << 2) + (e->frame >> 8))}});
}

int VCORE_ConfSetPartDgain(ChannelRecord* ch, const std::uint8_t* gain) {
    if (gain == nullptr || gain[0] > 5) return kStatusInvalidParam;
    return simple(ch, kClassDevice, 0x9319, 10, {{8, gain[0]}});
}

int VCORE_CreateConf(ChannelRecord* ch, const std::uint8_t* params) {
    if (params == nullptr) return kStatusInvalidParam;
    return simple(ch, kClassDevice, 0x9310, 10, {{8, static_cast<std::uint16_t>(params[0] | (params[1] << 1))}});
}

int VCORE_CreatePart(ChannelRecord* ch, std::uint8_t a, std::uint16_t b, std::uint16_t c) {
    if (a > 1) return kStatusInvalidParam;
    return simple(ch, kClassDevice, 0x9312, 14, {{8, a}, {10, b}, {12, c}}, true);
}

int VCORE_PartAGCSET(ChannelRecord* ch, const AgcRecord* agc) {
    if (ch == nullptr || agc == nullptr) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassChannel, 0x80D1, 22);
    const std::uint8_t* o = agc->options;
    // The third option has bits 2 and 3 to itself, as the fourth starts at bit 4.
    c.word(8, static_cast<std::uint16_t>(o[0] + (o[1] << 1) + (o[2] << 2) + (o[3] << 4)));
    for (unsigned i = 0; i < 6; ++i) c.word(10 + 2 * i, agc->values[i]);
    return send(ch, c);
}

int VCORE_ConfSetDTS(ChannelRecord* ch, std::uint16_t value, const DtsRecord* dts) {
    if (ch == nullptr || dts == nullptr) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassDevice, 0x9316, 32);
    c.word(8, value);
    c.word(10, dts->first);
    for (unsigned i = 0; i < 10; ++i) c.word(12 + 2 * i, dts->values[i]);
    return send(ch, c);
}

// The send's status, not 0: a destroy whose command did not go out would wait for an answer
// that never comes, holding the supervisory channel.
int VCORE_DestroyPart(ChannelRecord* ch, std::uint16_t participant_channel, std::uint16_t conference) {
    return simple(ch, kClassDevice, 0x9313, 12, {{8, participant_channel}, {10, conference}});
}

// The send's status, as the participant's destroy gives it.
int VCORE_DestroyConf(ChannelRecord* ch, std::uint16_t conference) {
    return simple(ch, kClassDevice, 0x9311, 10, {{8, conference}});
}

int VCORE_SetFlowControl(ChannelRecord* ch) { return simple(ch, kClassChannel, 0x9404, 12, {{8, 1}, {10, 0}}); }

int VCORE_SetMediaHost(ChannelRecord* ch, std::uint8_t mode) { return simple(ch, kClassChannel, 0x9401, 10, {{8, mode}}); }

int VCORE_SetChnlMode(ChannelRecord* ch, std::uint8_t mode, const std::uint8_t* r) {
    if (r == nullptr) return kStatusInvalidParam;
    // r[2] and r[3] are the high and low nibble of one byte; the mask keeps a large r[2] out of
    // r[12]'s byte. r[2] = 1, r[3] = 2 and r[12] = 3 give 0x0312.
    return simple(ch, kClassChannel, 0x9400, 12,
                  {{8, static_cast<std::uint16_t>(mode + (r[1] << 8))},
                   {10, static_cast<std::uint16_t>(((r[3] + (r[2] << 4)) & 0xFF) + (r[12] << 8))}});
}

int VCORE_SendData(ChannelRecord* ch, const SpeechData* d, std::uint16_t function_code) {
    if (ch == nullptr || d == nullptr || (d->length != 0 && d->payload == nullptr)) return kStatusInvalidParam;
    // With the extended header the payload starts at 12 and bytes 8 to 11 go out as zeros.
    const std::size_t header = d->extended_header ? 12 : 8;
    std::size_t length;
    std::size_t copy;
    if (function_code == kSpeechData) {
        // Fixed size: the smaller of what fits and what the caller has, the rest zero.
        length = kSyncDatLength;
        // Longer speech is cut without an error: of 300 bytes, 244 are sent after the short header
        // or 240 after the extended one.
        copy = std::min<std::size_t>(kSyncDatLength - header, d->length);
    } else {
        length = header + d->length;
        // The command length is a single byte, so other function codes take at most 247 payload
        // bytes, or 243 with the extended header. Here an oversized payload is refused, not cut.
        if (length > 255) return kStatusInvalidParam;
        copy = d->length;
    }
    Command c(channel_of(ch), kClassChannel, function_code, static_cast<std::uint8_t>(length));
    std::memcpy(c.area.data() + header, d->payload, copy);
    return send(ch, c);
}

int VCORE_SendDataInd(ChannelRecord* ch, std::uint16_t function_code) {
    if (ch == nullptr) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassChannel, function_code, 12, kTypeIndication);
    // An indication goes out through its own send call, not as the next command of the channel's
    // request.
    return VCORE_SendIndToMsp(ch, &c.msg);
}

int VCORE_SPUFeatureControl(ChannelRecord* ch) { return simple(ch, kClassDevice, 0x0013, 10, {{8, 4}}, true); }

int VCORE_CNDDETCtrlSend(ChannelRecord* ch, std::uint8_t enable) {
    // Disabling sends 1, not 0; enabling sends 3.
    return simple(ch, kClassChannel, 0x80B1, 10, {{8, static_cast<std::uint16_t>(enable ? 3 : 1)}, {10, 0}});
}

int VCORE_SetFaxOptions(ChannelRecord* ch, const std::uint8_t o[9], GtlMsg* list) {
    if (ch == nullptr || o == nullptr) return kStatusInvalidParam;
    // The limits follow the field widths of word 8, so the sum below cannot carry. The last two
    // options are masked instead, losing their higher bits without an error.
    if (o[0] > 3 || o[1] > 1 || o[2] > 3 || o[3] > 7 || o[4] > 6 || o[5] > 1 || o[6] > 1) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassChannel, 0x8003, 14);
    // Options 1, 0, 2, 3, 4, 0, 1 give 0x4000 + 0x1000 + 0x0300 + 0x20 + 1 = 0x5321.
    c.word(8, static_cast<std::uint16_t>((o[0] << 14) + (o[1] << 13) + (o[2] << 11) + (o[3] << 8) + (o[4] << 3) +
                                         (o[5] << 1) + o[6]));
    c.word(10, 0x00FF);
    c.word(12, static_cast<std::uint16_t>(((o[7] & 3) << 3) + (o[8] & 7)));
    return send_or_append(ch, c, list);
}

int VCORE_SetFaxLvl(ChannelRecord* ch, std::uint8_t level, GtlMsg* list) {
    if (ch == nullptr || level > 15) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassChannel, 0x8026, 10);
    c.word(8, level);
    return send_or_append(ch, c, list);
}

int VCORE_SetToneCtrlOptions(ChannelRecord* ch, const std::uint8_t o[8], GtlMsg* list) {
    if (ch == nullptr || o == nullptr || !all_bits(o, 8)) return kStatusInvalidParam;
    std::uint16_t w = 0;
    // The first option takes bit 7 and the last bit 0, so setting just those two gives 0x81.
    for (unsigned i = 0; i < 8; ++i) w = static_cast<std::uint16_t>(w + (o[i] << (7 - i)));
    Command c(channel_of(ch), kClassChannel, 0x805B, 10);
    c.word(8, w);
    return send_or_append(ch, c, list);
}

int VCORE_SetToneRelayOptions(ChannelRecord* ch, const std::uint8_t o[3], GtlMsg* list) {
    if (ch == nullptr || o == nullptr || !all_bits(o, 3)) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassChannel, 0x8092, 10);
    c.word(8, static_cast<std::uint16_t>((o[0] << 8) + (o[1] << 4) + o[2]));
    return send_or_append(ch, c, list);
}

int VCORE_EnableMultiCmds(ChannelRecord* ch, std::uint8_t enable) {
    return simple(ch, kClassDevice, 0x010A, 10, {{8, static_cast<std::uint16_t>(enable ? 1 : 0)}});
}

int VCORE_CreateChannel(ChannelRecord* sup, std::uint16_t type, std::uint16_t timeslot) {
    return simple(sup, kClassDevice, 0x0010, 12, {{8, type}, {10, timeslot}}, true);
}

// As the participant's destroy: the send's status.
int VCORE_DestroyChannel(ChannelRecord* sup, std::uint16_t dsp_channel) {
    // Checked here as well as in simple(), because the trace reads the device through sup first.
    if (sup == nullptr) return kStatusInvalidParam;
    trace(kModCore, 2, "VCORE_DestroyChannel->Dev-%u,Ch-%u\r\n", sup->device ? sup->device->device_id : 0u,
          dsp_channel);
    return simple(sup, kClassDevice, 0x0011, 10, {{8, dsp_channel}}, true);
}

int VCORE_VoipVceopt(ChannelRecord* ch, const VoiceOptions* options, GtlMsg* list) {
    if (ch == nullptr || options == nullptr) return kStatusInvalidParam;
    const std::uint8_t* o = options->o;
    if (o[0] < 5 || o[0] > 200 || o[1] > 3 || o[16] > 3 || o[18] > 3 || o[19] > 3 || o[11] > 7) return kStatusInvalidParam;
    for (const unsigned i : {2u, 3u, 5u, 6u, 7u, 10u, 12u, 14u, 15u})
        if (o[i] > 1) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassChannel, kFcVoiceOptions, 14);
    // o[0] has the high byte to itself. With o[0] = 20, o[1] = 1, o[2] = 1 and the others 0, the
    // word is 0x1400 | 0x40 | 0x20 = 0x1460. o[17] is not sent, which is why the second word goes
    // from o[16] to o[18].
    c.word(8, static_cast<std::uint16_t>((o[0] << 8) | (o[1] << 6) | (o[2] << 5) | (o[3] << 4) | (o[4] << 3) |
                                         (o[5] << 2) | (o[6] << 1) | o[7]));
    c.word(10, static_cast<std::uint16_t>((o[8] << 15) | (o[9] << 14) | (o[10] << 13) | (o[11] << 10) | (o[12] << 9) |
                                          (o[13] << 8) | (o[14] << 7) | (o[15] << 6) | (o[16] << 4) | (o[18] << 2) |
                                          o[19]));
    c.word(12, options->o20);
    return send_or_append(ch, c, list);
}

int VCORE_VoipVopena(ChannelRecord* ch, const VoiceOpenBlock* b, GtlMsg* list) {
    if (ch == nullptr || b == nullptr) return kStatusInvalidParam;
    const std::uint32_t op = b->uVoiceOperation;
    if (op > 10) return kStatusInvalidParam;
    // The RTP fields are checked for every operation except 0, 2 and 10, although only operation 1
    // sends them; operation 3 with a payload type of 200 is therefore refused.
    if (op != 0 && op != 2 && op != 10 &&
        (b->uRtpHeaderV > 3 || b->uRtpHeaderP > 1 || b->uRtpHeaderX > 1 || b->uRtpHeaderCC > 2 || b->uRtpHeaderPT > 127))
        return kStatusInvalidParam;
    std::uint8_t length = 10;
    // The RTP header fills 12 bytes from offset 10, and each contributing source adds 4: none
    // gives 22 bytes, two give 30.
    if (op == 1) length = static_cast<std::uint8_t>(22 + 4 * b->uRtpHeaderCC);
    Command c(channel_of(ch), kClassChannel, kFcVoiceOpen, length);
    c.word(8, static_cast<std::uint16_t>(op));
    if (op == 1) {
        // The first two bytes of an RTP header in network order: version 2 with payload type 8 and
        // the rest 0 gives 0x8008. Bytes 12 to 17, where RTP has its sequence number and
        // timestamp, stay 0.
        c.be16(10, static_cast<std::uint16_t>((b->uRtpHeaderV << 14) | (b->uRtpHeaderP << 13) | (b->uRtpHeaderX << 12) |
                                              (b->uRtpHeaderCC << 8) | b->uRtpHeaderPT));
        c.be16(18, b->uSSRC[0]);
        c.be16(20, b->uSSRC[1]);
        for (unsigned i = 0; i < b->uRtpHeaderCC; ++i) {
            c.be16(22 + 4 * i, b->uCSRC[i][0]);
            c.be16(24 + 4 * i, b->uCSRC[i][1]);
        }
    }
    return send_or_append(ch, c, list);
}

int VCORE_VoipEchoCancel(ChannelRecord* ch, const std::uint8_t e[11], GtlMsg* list) {
    if (ch == nullptr || e == nullptr || !all_bits(e, 10)) return kStatusInvalidParam;
    if (e[10] != 0 && e[10] != 1 && e[10] != 3 && e[10] != 5 && e[10] != 7 && e[10] != 15) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassChannel, 0x8006, 10);
    // The positions are not in option order: e[9] is bit 6 and e[8] bit 4, while bits 13 and 5
    // stay 0. kBits in VCORE_ExtractVoIPParams repeats this layout and has to change with it.
    c.word(8, static_cast<std::uint16_t>((e[0] << 15) | (e[1] << 14) | (e[2] << 12) | (e[3] << 11) | (e[4] << 10) |
                                         (e[5] << 9) | (e[6] << 8) | (e[7] << 7) | (e[9] << 6) | (e[8] << 4) | e[10]));
    return send_or_append(ch, c, list);
}

int VCORE_VoipJbopt(ChannelRecord* ch, const std::uint16_t j[6], GtlMsg* list) {
    if (ch == nullptr || j == nullptr) return kStatusInvalidParam;
    // j[3] has only a lower bound, 1000; the others have only an upper one.
    if (j[0] > 200 || j[1] > 200 || j[2] > 200 || j[3] < 1000 || j[4] > 1 || j[5] > 500) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassChannel, 0x8090, 20);
    for (unsigned i = 0; i < 6; ++i) c.word(8 + 2 * i, j[i]);
    return send_or_append(ch, c, list);
}

int VCORE_VoipDgain(ChannelRecord* ch, const std::int32_t g[2], GtlMsg* list) {
    if (ch == nullptr || g == nullptr) return kStatusInvalidParam;
    for (unsigned i = 0; i < 2; ++i)
        if (g[i] < -140 || g[i] > 60) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassChannel, 0x8005, 12);
    // A negative gain is sent in 16-bit two's complement, so -140 becomes 0xFF74.
    c.word(8, static_cast<std::uint16_t>(g[0]));
    c.word(10, static_cast<std::uint16_t>(g[1]));
    return send_or_append(ch, c, list);
}

int VCORE_VoipDtmfOpt(ChannelRecord* ch, const std::uint8_t d[6], GtlMsg* list) {
    if (ch == nullptr || d == nullptr || !all_bits(d + 2, 4)) return 0;
    Command c(channel_of(ch), kClassChannel, 0x8002, 10);
    c.word(8, static_cast<std::uint16_t>((d[0] << 5) | (d[1] << 4) | (d[2] << 3) | (d[3] << 2) | (d[4] << 1) | d[5]));
    // The status is dropped, so a failed send or a full list also ends in 0. A caller cannot tell
    // from the result whether the command went out.
    send_or_append(ch, c, list);
    return 0;
}

int VCORE_VoipRPPH(ChannelRecord* ch, const RpphBlock* b) {
    if (ch == nullptr || b == nullptr || b->p4 > 63) return kStatusInvalidParam;
    Command c(channel_of(ch), kClassChannel, 0x8007, 22);
    // In each pair the first value takes the high byte and the second the low one.
    c.word(8, static_cast<std::uint16_t>((b->p[0] << 8) + b->p[1]));
    c.word(10, static_cast<std::uint16_t>((b->p[2] << 8) + b->p[3]));
    c.word(12, b->p4);
    for (unsigned i = 0; i < 4; ++i) c.word(14 + 2 * i, b->words[i]);
    return send(ch, c);
}

void VCORE_ExtractVoIPParams(ChannelRecord* ch, VoipDefaults* v, const GtlMsg* cmd) {
    if (ch == nullptr || v == nullptr || cmd == nullptr || cmd->fifo == nullptr || cmd->data_length == 0) return;
    // The command's own length byte bounds the reads, cut to the data really present. When the
    // message holds several commands, only the first is mirrored.
    const CommandView c{cmd->fifo, std::min<std::size_t>(cmd->fifo[0], cmd->data_length)};
    // Both words are read before the command is known. A command too short for them gives 0, and
    // each case checks the length before it stores, so such a command leaves the block unchanged.
    const std::uint16_t w8 = c.word(8);
    const std::uint16_t w10 = c.word(10);
    switch (c.word(4)) {
        case kFcVoiceOpen: {
            if (c.n < 10) return;
            VoiceOpenBlock& o = v->voice_open;
            o.uVoiceOperation = w8;
            // Only operation 1 carries an RTP header; after any other the header fields of an
            // earlier open stay in the block.
            if (w8 == 1) {
                const std::uint8_t b10 = c.byte(10);
                o.uRtpHeaderV = bits(b10, 7, 6);
                o.uRtpHeaderP = bit(b10, 5);
                o.uRtpHeaderX = bit(b10, 4);
                o.uRtpHeaderCC = bits(b10, 3, 0);
                o.uRtpHeaderPT = c.byte(11);
                o.uSSRC[0] = c.be16(18);
                o.uSSRC[1] = c.be16(20);
                // The count comes from four bits and can exceed 2, so it is compared with fixed
                // values and not used as an index into uCSRC.
                if (o.uRtpHeaderCC >= 1) o.uCSRC[0][0] = c.be16(22), o.uCSRC[0][1] = c.be16(24);
                if (o.uRtpHeaderCC == 2) o.uCSRC[1][0] = c.be16(26), o.uCSRC[1][1] = c.be16(28);
            }
            trace(kModCore, 1, "VCORE_ExtractVoIPParams: stVopena.uVoiceOperation = %d\r\n", static_cast<int>(o.uVoiceOperation));
            trace(kModCore, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderV = %d\r\n", static_cast<int>(o.uRtpHeaderV));
            trace(kModCore, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderP = %d\r\n", static_cast<int>(o.uRtpHeaderP));
            trace(kModCore, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderX = %d\r\n", static_cast<int>(o.uRtpHeaderX));
            trace(kModCore, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderCC = %d\r\n", static_cast<int>(o.uRtpHeaderCC));
            trace(kModCore, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderPT = %d\r\n", static_cast<int>(o.uRtpHeaderPT));
            trace(kModCore, 1, "VCORE_ExtractVoIPParams: stVopena.uSSRC = 0x%04x%04x\r\n", o.uSSRC[0], o.uSSRC[1]);
            return;
        }
        case kFcVoiceOptions: {
            if (c.n < 12) return;
            std::uint8_t* f = v->voice_options.o;
            // Byte 9 is the high byte of the little-endian word 8: for 0x1460 it is 0x14, which
            // restores the 20 that VCORE_VoipVceopt packed.
            f[0] = c.byte(9);
            f[1] = bits(w8, 7, 6);
            for (unsigned i = 0; i < 6; ++i) f[2 + i] = bit(w8, 5 - i);
            f[8] = bit(w10, 15);
            f[9] = bit(w10, 14);
            f[10] = bit(w10, 13);
            f[11] = bits(w10, 12, 10);
            f[12] = bit(w10, 9);
            f[13] = bit(w10, 8);
            f[14] = bit(w10, 7);
            f[15] = bit(w10, 6);
            f[16] = bits(w10, 5, 4);
            f[18] = bits(w10, 3, 2);  // f[17] is the block's reserved field
            f[19] = bits(w10, 1, 0);
            return;
        }
        case 0x8002:
            if (c.n < 10) return;
            for (unsigned i = 0; i < 6; ++i) v->dtmf[i] = bit(w8, 5 - i);
            return;
        case 0x8005:
            if (c.n < 12) return;
            v->gains[0] = w8;
            v->gains[1] = w10;
            return;
        case 0x8006: {
            if (c.n < 10) return;
            // Bit position of each echo canceller option, in option order; the last two entries
            // are 4 and 6 because the builder places e[8] below e[9].
            static constexpr unsigned kBits[10] = {15, 14, 12, 11, 10, 9, 8, 7, 4, 6};
            for (unsigned i = 0; i < 10; ++i) v->echo_canceller[i] = bit(w8, kBits[i]);
            v->echo_canceller[10] = bits(w8, 3, 0);
            return;
        }
        case 0x8090:
            if (c.n < 20) return;
            for (unsigned i = 0; i < 6; ++i) v->jitter[i] = c.word(8 + 2 * i);
            return;
        case 0x9000: {
            // The whole header must be present. Bytes 22 to 33, the addresses and ports, are not
            // mirrored; VCORE_SetIpHdrChnl takes those from the override or from the channel and
            // device records.
            if (c.n < 38) return;
            IpHeaderBlock& h = v->ip_header;
            h.option_bit = bit(w8, 8);
            h.option_byte = static_cast<std::uint8_t>(w8);
            h.version = c.byte(10) >> 4;
            h.header_length = c.byte(10) & 0x0F;
            h.type_of_service = c.byte(11);
            h.total_length = c.word(12);
            h.identification = c.word(14);
            h.flags_fragment = c.word(16);
            h.ttl = c.byte(18);
            h.protocol = c.byte(19);
            h.checksum = c.word(20);
            h.udp_length = c.word(34);
            h.udp_checksum = c.word(36);
            // Set only after a full-length header command has been copied into the block.
            ch->ip_header_set = 1;
            std::printf("IP Tos : %02x\r\n", h.type_of_service);
            return;
        }
        default:
            return;
    }
}
