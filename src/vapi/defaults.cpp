/*
 * Builds the library's default tables in global storage and hands out pointers to them.
 * DMGR_SetVAPIDefaults writes the country and DTMF records, points the configuration at the global
 * blocks, then fills the VoIP and FoIP blocks through those pointers; DMGR_SetVAPIDeviceConfig
 * fills the codec and memory tables on its own. The getters return the shared storage itself, not
 * a copy, so a change made through one is seen by later readers. The channel, country and
 * conference getters go through stVAPIConfig_g and give null until it has been filled.
 */
#include "vapi/defaults.h"

#include <cstring>
#include <utility>

using namespace vapi;

// Starts zeroed: null pointers and a country count of 0 are what make the getters below answer
// null before the defaults are set.
VapiConfig stVAPIConfig_g{};
VoipDefaults stVoipDefaultParams_g{};
FoipDefaults stFoipDefaultParams_g{};
// Initialised statically, unlike the VoIP and FoIP blocks. DMGR_SetVAPIDefaults stores its address
// without resetting it, so values changed at run time survive a second call.
ConferenceDefaults stConfParams_g = {
    {1, 0, 0, 0},
    {0, {60, -440, -320, 1000, 2, 0, 2, 100, 2, 200}},
    {0, 2, 2, {176, 176, 80, -80, 80, -80}},
};
CountryRecord astCountryInfoList_g[kCountryCount];
DeviceConfig astDeviceConfig_g[kDeviceTypeCount];
ToneRecord astDtmfToneGenParams_g[16];

namespace {

// Codec entries per device type: {supported, DSP code, ranges, max1, min1, max2, min2}.
const vapi::CodecEntry kCodecs[vapi::kDeviceTypeCount][vapi::kCodecCount] = {
    {
        {1, 4, 1, 30, 20, 0, 0},  // 0
        {1, 0, 0, 0, 0, 0, 0},  // 1
        {1, 9, 1, 30, 20, 0, 0},  // 2
        {0, 19, 0, 0, 0, 0, 0},  // 3
        {1, 6, 2, 30, 30, 60, 60},  // 4
        {1, 1, 0, 0, 0, 0, 0},  // 5
        {1, 2, 0, 0, 0, 0, 0},  // 6
        {1, 12, 1, 30, 20, 0, 0},  // 7
        {1, 5, 1, 30, 20, 0, 0},  // 8
        {1, 3, 0, 0, 0, 0, 0},  // 9
        {1, 13, 1, 30, 20, 0, 0},  // 10
        {1, 14, 1, 30, 20, 0, 0},  // 11
        {1, 15, 1, 30, 20, 0, 0},  // 12
        {1, 16, 1, 30, 20, 0, 0},  // 13
        {1, 17, 1, 30, 20, 0, 0},  // 14
        {1, 7, 1, 30, 5, 0, 0},  // 15
        {0, 20, 0, 0, 0, 0, 0},  // 16
        {1, 21, 0, 0, 0, 0, 0},  // 17
        {1, 8, 1, 80, 10, 0, 0},  // 18
        {0, 22, 0, 0, 0, 0, 0},  // 19
        {0, 23, 0, 0, 0, 0, 0},  // 20
        {0, 24, 0, 0, 0, 0, 0},  // 21
        {1, 25, 0, 0, 0, 0, 0},  // 22
        {1, 26, 0, 0, 0, 0, 0},  // 23
        {0, 27, 0, 0, 0, 0, 0},  // 24
        {1, 28, 0, 0, 0, 0, 0},  // 25
        {1, 30, 0, 0, 0, 0, 0},  // 26
        {0, 0, 0, 0, 0, 0, 0},  // 27
        {0, 0, 0, 0, 0, 0, 0},  // 28
        {0, 0, 0, 0, 0, 0, 0},  // 29
        {0, 0, 0, 0, 0, 0, 0},  // 30
        {0, 0, 0, 0, 0, 0, 0},  // 31
    },
    {
        {1, 4, 1, 30, 5, 0, 0},  // 0
        {1, 0, 0, 0, 0, 0, 0},  // 1
        {1, 9, 1, 30, 5, 0, 0},  // 2
        {1, 19, 1, 30, 20, 0, 0},  // 3
        {1, 6, 2, 30, 30, 60, 60},  // 4
        {1, 1, 0, 0, 0, 0, 0},  // 5
        {1, 2, 0, 0, 0, 0, 0},  // 6
        {1, 12, 1, 30, 5, 0, 0},  // 7
        {1, 5, 1, 30, 5, 0, 0},  // 8
        {1, 3, 0, 0, 0, 0, 0},  // 9
        {1, 13, 1, 30, 5, 0, 0},  // 10
        {1, 14, 1, 30, 5, 0, 0},  // 11
        {1, 15, 1, 30, 5, 0, 0},  // 12
        {1, 16, 1, 30, 5, 0, 0},  // 13
        {1, 17, 1, 30, 5, 0, 0},  // 14
        {1, 7, 1, 30, 5, 0, 0},  // 15
        {1, 20, 1, 30, 20, 0, 0},  // 16
        {1, 21, 0, 0, 0, 0, 0},  // 17
        {1, 8, 1, 30, 10, 0, 0},  // 18
        {1, 22, 1, 30, 20, 0, 0},  // 19
        {1, 23, 1, 30, 20, 0, 0},  // 20
        {1, 24, 1, 30, 20, 0, 0},  // 21
        {0, 0, 0, 0, 0, 0, 0},  // 22
        {0, 0, 0, 0, 0, 0, 0},  // 23
        {1, 26, 1, 30, 10, 0, 0},  // 24
        {1, 27, 0, 0, 0, 0, 0},  // 25
        {0, 0, 0, 0, 0, 0, 0},  // 26
        {1, 11, 0, 0, 0, 0, 0},  // 27
        {1, 25, 0, 0, 0, 0, 0},  // 28
        {1, 28, 0, 0, 0, 0, 0},  // 29
        {1, 29, 0, 0, 0, 0, 0},  // 30
        {1, 30, 0, 0, 0, 0, 0},  // 31
    },
    {
        {1, 4, 1, 30, 5, 0, 0},  // 0
        {1, 0, 0, 0, 0, 0, 0},  // 1
        {1, 9, 1, 30, 5, 0, 0},  // 2
        {1, 19, 1, 30, 20, 0, 0},  // 3
        {1, 6, 2, 30, 30, 60, 60},  // 4
        {1, 1, 0, 0, 0, 0, 0},  // 5
        {1, 2, 0, 0, 0, 0, 0},  // 6
        {1, 12, 1, 30, 5, 0, 0},  // 7
        {1, 5, 1, 30, 5, 0, 0},  // 8
        {1, 3, 0, 0, 0, 0, 0},  // 9
        {1, 13, 1, 30, 5, 0, 0},  // 10
        {1, 14, 1, 30, 5, 0, 0},  // 11
        {1, 15, 1, 30, 5, 0, 0},  // 12
        {1, 16, 1, 30, 5, 0, 0},  // 13
        {1, 17, 1, 30, 5, 0, 0},  // 14
        {1, 7, 1, 30, 5, 0, 0},  // 15
        {1, 20, 1, 30, 20, 0, 0},  // 16
        {1, 21, 0, 0, 0, 0, 0},  // 17
        {1, 8, 1, 30, 10, 0, 0},  // 18
        {1, 22, 1, 30, 20, 0, 0},  // 19
        {1, 23, 1, 30, 20, 0, 0},  // 20
        {1, 24, 1, 30, 20, 0, 0},  // 21
        {1, 25, 0, 0, 0, 0, 0},  // 22
        {1, 26, 0, 0, 0, 0, 0},  // 23
        {1, 27, 1, 30, 10, 0, 0},  // 24
        {1, 28, 0, 0, 0, 0, 0},  // 25
        {1, 30, 0, 0, 0, 0, 0},  // 26
        {0, 11, 0, 0, 0, 0, 0},  // 27
        {0, 0, 0, 0, 0, 0, 0},  // 28
        {0, 0, 0, 0, 0, 0, 0},  // 29
        {0, 0, 0, 0, 0, 0, 0},  // 30
        {0, 0, 0, 0, 0, 0, 0},  // 31
    },
};

// Shared by both channel types' default blocks.
const VoiceOptions kDefaultVoiceOptions = {{20, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0}, 4, {0, 0}};
// Positional values: version 4, header length 5 words (20 bytes), protocol 17 (UDP), ttl 128. The
// 64 is flags_fragment, already byte-swapped: 0x0040 lies in little-endian memory as 40 00, which
// reads as 0x4000, don't fragment, on the wire.
const IpHeaderBlock kDefaultIpHeader = {1, 0, 4, 5, 0, 0, 0, 64, 17, 128, 0, 0, 0};
const std::uint8_t kDefaultFaxOptions[9] = {0, 0, 0, 3, 0, 0, 1, 0, 0};

// Row and column frequencies of the DTMF keypad. With three columns, i = 4 gives row 1 and column
// 1, 770 + 1336 Hz, the key 5; with four columns, k = 3 gives 697 + 1633 Hz.
const std::uint16_t kDtmfLow[4] = {697, 770, 852, 941};
const std::uint16_t kDtmfHigh[4] = {1209, 1336, 1477, 1633};

// Makes a one-segment record; the value-initialised remainder, including direction, mode and flag,
// stays zero.
ToneRecord dual_tone(std::uint16_t fa, std::uint16_t la, std::uint16_t fb, std::uint16_t lb, std::uint16_t on,
                     std::uint16_t off, std::uint8_t repeat) {
    ToneRecord t{};
    t.repeat = repeat;
    t.segment_count = 1;
    t.segments[0] = {fa, la, fb, lb, on, off};
    return t;
}

// Rebuilds one country record from scratch. Tones 1, 2, 5 and 49 to 64 are filled; the other
// entries stay zero, with a segment count of 0. The level argument applies to the call tones and
// the three-tone sequences, while the keypad pairs use fixed levels. ring_on_off sets the cadence
// of tones[1] alone.
void fill_country(CountryRecord& c, std::uint16_t level, std::uint16_t ring_on_off) {
    c = {};
    c.tones[1] = dual_tone(480, level, 620, level, ring_on_off, ring_on_off, 255);
    c.tones[2] = dual_tone(480, level, 620, level, 250, 250, 255);
    c.tones[5] = dual_tone(440, level, 480, level, 1000, 3000, 255);
    // The twelve keypad pairs, row by row over the first three columns.
    for (unsigned i = 0; i < 12; ++i)
        c.tones[49 + i] = dual_tone(kDtmfLow[i / 3], 220, kDtmfHigh[i % 3], 200, 100, 0, 0);
    // Four identical records of three single-frequency segments, 330 ms each, the special
    // information tone sequence. The second frequency is 0, and segment_count = 3 leaves the
    // fourth segment unused.
    for (unsigned i = 61; i <= 64; ++i) {
        ToneRecord t{};
        t.segment_count = 3;
        const std::uint16_t f[3] = {950, 1400, 1800};
        for (unsigned s = 0; s < 3; ++s) t.segments[s] = {f[s], level, 0, 0, 330, 0};
        c.tones[i] = t;
    }
    // The record was cleared above, so the text beyond its first character is zero. The text has
    // no terminator: text_length must be kept in step with what is stored in text.
    CidGenerationBlock& g = c.cid_generation;
    g.kind = 0;
    g.lead_byte = 1;
    g.text_length = 1;
    g.text[0] = 'a';
    g.i1a = 182, g.i1b = 0, g.i1c = 1, g.i1d = 300, g.i1e = 0, g.i1f = 180;
    g.i2a = 212, g.i2b = 0, g.i2c = 1, g.i2d = 100;
    g.i3a = 2130, g.i3b = 2750, g.i3c = 80, g.i3d = 212, g.i3e = 212;
    g.i4a = 97, g.i4b = 100, g.i4c = 40, g.i4d = 200, g.i4e = 0, g.i4f = 1, g.i4g = 300;
    g.alert_flag = 0;
    g.alert_param = 40;
    g.alert_tone = nullptr;
    // Filled by position, 17 values for 17 fields: the last one lands in mode, where 2 means
    // restart. A field inserted in the struct would shift the values after it.
    c.cid_detection = {0, 0, 2, 0, 0, 0, 0, 192, 96, 24, 13, 20, 60, 112, 0, 0, 2};
}

}  // namespace

// Assigns each field of the block, so it can restore a block that has been modified without
// clearing it first. A null block is ignored.
void DMGR_SetVoIPDefaults(VoipDefaults* b) {
    if (b == nullptr) return;
    // RTP version 2 and payload type 8, with no padding, extension or CC entries. The payload type
    // agrees with codec_index and payload_types[8] set below; a new default codec has to change
    // them together.
    b->voice_open = {0, 2, 0, 0, 0, 8, {0, 0}, {{0, 0}, {0, 0}}};
    const std::uint16_t jitter[6] = {0, 200, 0, 10000, 0, 500};
    std::memcpy(b->jitter, jitter, sizeof jitter);
    const std::uint8_t dtmf[6] = {0, 1, 0, 0, 0, 0};
    std::memcpy(b->dtmf, dtmf, sizeof dtmf);
    b->gains[0] = b->gains[1] = 0;
    const std::uint8_t echo[12] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0};
    std::memcpy(b->echo_canceller, echo, sizeof echo);
    b->voice_options = kDefaultVoiceOptions;
    // Mark the whole table as unassigned first, then overwrite the listed entries; the reverse
    // order would wipe them. Pairs are {codec index, payload type}: {22, 13} stores 13 at index
    // 22, and index 3 keeps 255.
    for (auto& p : b->payload_types) p = kNoPayloadType;
    const std::pair<unsigned, std::uint32_t> pts[] = {{0, 0},  {1, 19}, {2, 2},   {4, 4},   {5, 96},   {6, 97}, {8, 8},
                                                      {9, 98}, {15, 15}, {18, 18}, {22, 13}, {25, 100}, {27, 3}};
    for (const auto& [index, pt] : pts) b->payload_types[index] = pt;
    // An index into the codec tables, not a DSP code: entry 8 carries DSP code 5 for the three
    // device types.
    b->codec_index = 8;
    std::memset(b->tone_control, 0, sizeof b->tone_control);
    std::memset(b->tone_relay, 0, sizeof b->tone_relay);
    b->ip_header = kDefaultIpHeader;
    std::memcpy(b->fax_options, kDefaultFaxOptions, sizeof kDefaultFaxOptions);
    b->fax_level = 10;
    b->t38_auto_switch = 0;
    b->t38_switch_events = 0x01 | 0x02;
}

// Shares the voice options, fax options and IP header constants with the VoIP block, so editing
// one of those changes both channel types. The voice-open block is all zero here, RTP version
// included.
void DMGR_SetFoIPDefaults(FoipDefaults* b) {
    if (b == nullptr) return;
    b->voice_open = {};
    b->voice_options = kDefaultVoiceOptions;
    std::memcpy(b->fax_options, kDefaultFaxOptions, sizeof kDefaultFaxOptions);
    b->ip_header = kDefaultIpHeader;
    b->fax_level = 10;
}

// Whatever configuration is passed in, the data lives in the same global tables, so a further call
// rewrites them for earlier holders of the pointers too.
void DMGR_SetVAPIDefaults(VapiConfig* config) {
    if (config == nullptr) return;
    fill_country(astCountryInfoList_g[0], 232, 500);
    fill_country(astCountryInfoList_g[1], 100, 250);
    for (unsigned k = 0; k < 16; ++k)
        astDtmfToneGenParams_g[k] = dual_tone(kDtmfLow[k / 4], 100, kDtmfHigh[k % 4], 100, 80, 80, 0);
    config->response_timeout = 30;
    config->max_devices = kMaxDevices;
    // Must not exceed the length of astCountryInfoList_g, since DMGR_GetCountryDefaults checks its
    // index against this count.
    config->country_count = kCountryCount;
    config->countries = astCountryInfoList_g;
    config->conference = &stConfParams_g;
    config->voip = &stVoipDefaultParams_g;
    config->foip = &stFoipDefaultParams_g;
    stVoipDefaultParams_g = {};
    stFoipDefaultParams_g = {};
    // These calls go through the pointers stored just above; made any earlier they could meet a
    // null pointer and silently do nothing.
    DMGR_SetVoIPDefaults(config->voip);
    DMGR_SetFoIPDefaults(config->foip);
}

// The table must have room for kDeviceTypeCount entries, as the pointer carries no length. Earlier
// contents are overwritten.
void DMGR_SetVAPIDeviceConfig(DeviceConfig* table) {
    if (table == nullptr) return;
    for (unsigned t = 0; t < kDeviceTypeCount; ++t) {
        table[t] = {};
        std::memcpy(table[t].codecs, kCodecs[t], sizeof kCodecs[t]);
        // Device type 1 has a fourth memory region and larger second and third ones: its second
        // region runs from 0x09000000 up to 0x09022000, against 0x09002000 for the other types.
        // Those leave the fourth slot zero and outside region_count.
        if (t == 1) {
            table[t].region_count = 4;
            const std::uint32_t base[4] = {0, 0x09000000, 0x08000000, 0x00A00000};
            const std::uint32_t size[4] = {0x01000000, 0x22000, 0x180000, 0x20000};
            std::memcpy(table[t].region_base, base, sizeof base);
            std::memcpy(table[t].region_size, size, sizeof size);
        } else {
            table[t].region_count = 3;
            const std::uint32_t base[4] = {0, 0x09000000, 0x08000000, 0};
            const std::uint32_t size[4] = {0x01000000, 0x2000, 0x100000, 0};
            std::memcpy(table[t].region_base, base, sizeof base);
            std::memcpy(table[t].region_size, size, sizeof size);
        }
    }
}

// The result has no type of its own: the caller must cast it to VoipDefaults or FoipDefaults
// according to the channel type it asked for. Other types give null.
void* DMGR_GetChnlDefaults(std::uint16_t type) {
    if (type == kChannelTypeVoip) return stVAPIConfig_g.voip;
    if (type == kChannelTypeFoip) return stVAPIConfig_g.foip;
    return nullptr;
}

// With a count of 2, countries 0 and 1 are valid and 2 gives null.
CountryRecord* DMGR_GetCountryDefaults(unsigned country) {
    if (country >= stVAPIConfig_g.country_count || stVAPIConfig_g.countries == nullptr) return nullptr;
    return &stVAPIConfig_g.countries[country];
}

ConferenceDefaults* DMGR_GetConfDefaults() { return stVAPIConfig_g.conference; }

// Indexes the global table directly, so a valid type yields a non-null pointer even before the
// table is filled; the entry is then zero and shows no codec as supported.
DeviceConfig* DMGR_GetVAPIDeviceConfig(unsigned device_type) {
    if (device_type >= kDeviceTypeCount) return nullptr;
    return &astDeviceConfig_g[device_type];
}
