/*
 * Lays out tone and caller-ID records as the byte payloads of DSP commands. Where a builder takes
 * a record, it range-checks that first, then opens a Command on the stack, appends the fields in
 * wire order and sends it, so a refused record sends nothing. The length given to a Command and
 * the bytes then appended state the same size twice, so a field added to a builder means changing
 * both. Nothing here waits for the DSP's answer.
 */
#include "vapi/signal_builders.h"

#include <algorithm>
#include <array>

#include "platform/bytes.h"
#include "vapi/gtl_message.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"

using namespace vapi;

namespace {

constexpr std::size_t kMaxCommand = 256;

// The message points into this object's own area, so use a Command in place: a copy would still
// refer to the first one's bytes. The area starts zeroed, so bytes passed over by skip() go out as
// zeros. Byte order differs by writer: 0x0801 is stored as 01 08 by word() and as 08 01 by be16().
struct Command {
    std::array<std::uint8_t, kMaxCommand + kListEndSize + 4> area{};
    GtlMsg msg{};
    std::size_t at = 8;  // where the next word goes, after the reserved word
    Command(const ChannelRecord* ch, std::uint16_t fc, std::uint8_t length) {
        msg.fifo = area.data();
        VCORE_SetupCmdMsg(&msg, ch->dsp_channel, kClassChannel, kTypeCommand, fc, length);
    }
    void word(std::uint16_t v) {
        bytes::put_le16(area, at, v);
        at += 2;
    }
    void be16(std::uint16_t v) {
        bytes::put_be16(area, at, v);
        at += 2;
    }
    void byte(std::uint8_t v) { area[at++] = v; }
    void skip(std::size_t n) { at += n; }
    int send(ChannelRecord* ch) { return VCORE_SendMSPReq(ch, &msg); }
};

// Direction takes bit 0, mode bits 1 and 2, flag bit 3, and repeat starts at bit 8. Direction 1,
// mode 2, flag 1 and repeat 3 give 1 + 4 + 8 + 768 = 0x030D.
std::uint16_t tone_control_word(const ToneRecord& t) {
    return static_cast<std::uint16_t>(t.direction + t.mode * 2 + t.flag * 8 + t.repeat * 256);
}

// These limits keep each field of the control word inside its own bits; a mode of 4 would spill
// into the flag.
bool tone_shape_ok(const ToneRecord& t) { return t.direction <= 1 && t.mode <= 3 && t.flag <= 1 && t.segment_count <= 4; }

}  // namespace

int VCORE_StartTonGen(ChannelRecord* ch, const ToneRecord* t) {
    if (ch == nullptr || t == nullptr || !tone_shape_ok(*t)) return kStatusInvalidParam;
    for (unsigned i = 0; i < t->segment_count; ++i) {
        const ToneSegment& s = t->segments[i];
        if (s.freq_a > 4000 || s.freq_b > 4000 || s.level_a > 692 || s.level_b > 692) return kStatusInvalidParam;
    }
    // The 24 bytes are the 8 before the first word, five words and 6 skipped bytes. A segment adds
    // six words and 4 skipped bytes, so four segments make 88.
    Command c(ch, kFcToneGenerate, static_cast<std::uint8_t>(24 + 16 * t->segment_count));
    c.word(tone_control_word(*t));
    c.word(t->param);
    c.word(t->params[0]);
    c.word(t->params[1] & 0xFF);
    c.word(t->params[2]);
    c.skip(6);
    for (unsigned i = 0; i < t->segment_count; ++i) {
        const ToneSegment& s = t->segments[i];
        for (const std::uint16_t w : {s.freq_a, s.level_a, s.freq_b, s.level_b, s.on_ms, s.off_ms}) c.word(w);
        c.skip(4);
    }
    return c.send(ch);
}

int VCORE_ToneOff(ChannelRecord* ch, std::uint16_t stop_value) {
    if (ch == nullptr) return kStatusInvalidParam;
    Command c(ch, kFcToneOff, 10);
    c.word(stop_value);
    return c.send(ch);
}

int VCORE_CNDSetp(ChannelRecord* ch, const CidGenerationBlock* b) {
    if (ch == nullptr || b == nullptr) return kStatusInvalidParam;
    if (b->kind > 1 || b->lead_byte > 1 || b->text_length == 0 || b->i1b > 1 || b->i1c > 2 || b->i1e > 1 ||
        b->i2b > 1 || b->i2c > 3 || b->i4c > 40 || b->i4d > 4000 || b->i4f > 1 || b->i4g > 630)
        return kStatusInvalidParam;
    // With the flag clear, a tone left in the block is ignored; with it set, a missing tone
    // refuses the whole block.
    const ToneRecord* alert = b->alert_flag != 0 ? b->alert_tone : nullptr;
    if (b->alert_flag != 0 && (alert == nullptr || !tone_shape_ok(*alert))) return kStatusInvalidParam;
    // A head word opens each group, its high byte being the count of bytes that follow and its low
    // byte the group's number: 0x0602 is group 2 with 6 bytes. The single skipped bytes make those
    // counts come out even. Groups 1 to 4 end at byte 50; group 5 adds 2 + 34 and ends at 86.
    Command c(ch, kFcCidSetup, alert != nullptr ? 86 : 50);
    c.word(0x0801);
    c.byte(b->i1a), c.byte(b->i1b), c.byte(b->i1c), c.be16(b->i1d), c.byte(b->i1e), c.be16(b->i1f);
    c.word(0x0602);
    c.byte(b->i2a), c.byte(b->i2b), c.byte(b->i2c), c.be16(b->i2d), c.skip(1);
    c.word(0x0A03);
    c.be16(b->i3a), c.be16(b->i3b), c.byte(b->i3c), c.be16(b->i3d), c.be16(b->i3e), c.skip(1);
    c.word(0x0A04);
    c.byte(b->i4a), c.byte(b->i4b), c.byte(b->i4c), c.be16(b->i4d), c.byte(b->i4e), c.byte(b->i4f), c.be16(b->i4g);
    c.skip(1);
    if (alert != nullptr) {
        c.word(0x2205);
        c.word(tone_control_word(*alert));
        c.word(alert->param);
        for (const std::uint16_t p : alert->params) c.word(p);
        c.skip(6);
        const ToneSegment& s = alert->segments[0];
        for (const std::uint16_t w : {s.freq_a, s.level_a, s.freq_b, s.level_b, s.on_ms, s.off_ms}) c.word(w);
        c.skip(4);
        c.word(b->alert_param);
    }
    return c.send(ch);
}

int VCORE_CNDOnOffGen(ChannelRecord* ch, const CidGenerationBlock* b) {
    if (ch == nullptr || b == nullptr || b->kind > 1) return kStatusInvalidParam;
    const bool lead = b->kind == 1;
    const unsigned payload = b->text_length + (lead ? 1u : 0u);
    if (payload + 8 > kMaxCommand - 1) return kStatusInvalidParam;
    // A one-character text of kind 0 takes the block's next byte along to the least length.
    const unsigned length = std::max(10u, 8 + payload);
    Command c(ch, lead ? kFcCidMessageLead : kFcCidMessage, static_cast<std::uint8_t>(length));
    if (lead) c.byte(b->lead_byte);
    // Text of kind 0 with one character gives length 10 and so two text bytes. The cap keeps the
    // loop within the text array.
    const unsigned text_bytes = std::min<unsigned>(length - 8 - (lead ? 1 : 0), kCidTextSize);
    for (unsigned i = 0; i < text_bytes; ++i) c.byte(static_cast<std::uint8_t>(b->text[i]));
    return c.send(ch);
}

int VCORE_CNDStop(ChannelRecord* ch) {
    if (ch == nullptr) return kStatusInvalidParam;
    Command c(ch, kFcCidStop, 8);
    return c.send(ch);
}

int VCORE_CNDDETSetup(ChannelRecord* ch, const CidDetectionBlock* d) {
    if (ch == nullptr || d == nullptr) return kStatusInvalidParam;
    auto pair = [](std::uint8_t lo, std::uint8_t hi) { return static_cast<std::uint16_t>(lo | (hi << 8)); };
    // Six head words and 22 bytes of fields after the first 8 bytes give 42.
    Command c(ch, kFcCidDetectSetup, 42);
    c.word(0x0201), c.word(pair(d->d1, d->d2));
    c.word(0x0602), c.word(pair(d->d3, d->d5)), c.word(pair(d->d4, d->d7)), c.word(d->d6);
    c.word(0x0403), c.be16(d->d8), c.be16(d->d9);
    c.word(0x0204), c.be16(d->d10);
    c.word(0x0605), c.word(pair(d->d11, d->d12)), c.word(pair(d->d13, d->d15)), c.word(d->d14);
    c.word(0x0206), c.word(d->d16);
    return c.send(ch);
}
