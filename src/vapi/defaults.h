// The library's tunable tables, filled once by the device manager at library start: the
// library configuration, the default blocks of the two channel types, the conference and
// country defaults and the per-device-type configuration (codecs and DSP memory map).
#pragma once

#include <cstdint>

namespace vapi {

inline constexpr unsigned kMaxDevices = 20;
inline constexpr unsigned kCountryCount = 2;
inline constexpr unsigned kToneCount = 82;
inline constexpr unsigned kCodecCount = 32;
inline constexpr unsigned kDeviceTypeCount = 3;
inline constexpr unsigned kMemoryRegions = 4;
inline constexpr std::uint16_t kChannelTypeVoip = 2;
inline constexpr std::uint16_t kChannelTypeFoip = 7;
inline constexpr std::uint32_t kNoPayloadType = 255;

// The voice-open block, read by the voice-open command builder.
struct VoiceOpenBlock {
    std::uint32_t uVoiceOperation;
    std::uint32_t uRtpHeaderV;
    std::uint32_t uRtpHeaderP;
    std::uint32_t uRtpHeaderX;
    std::uint32_t uRtpHeaderCC;  // optional u16 pairs sent at the end, 0 to 2
    std::uint32_t uRtpHeaderPT;
    std::uint16_t uSSRC[2];
    std::uint16_t uCSRC[2][2];
};

struct VoiceOptions {
    std::uint8_t o[20];  // o[7] is the law select, set per connection; o[17] reserved
    std::uint16_t o20;
    std::uint8_t tail[2];
};
inline constexpr unsigned kLawSelectOption = 7;

// The 16-bit fields hold network quantities as the DSP takes them (byte-swapped on this
// little-endian host), so the IP header command copies them as stored.
struct IpHeaderBlock {
    std::uint8_t option_bit;
    std::uint8_t option_byte;
    std::uint8_t version;
    std::uint8_t header_length;
    std::uint8_t type_of_service;  // the application's DSCP x 4 each time the command is built
    std::uint16_t total_length, identification;
    std::uint16_t flags_fragment;
    std::uint8_t protocol;
    std::uint8_t ttl;
    std::uint16_t checksum, udp_length, udp_checksum;
};

struct VoipDefaults {
    VoiceOpenBlock voice_open;
    std::uint16_t jitter[6];
    std::uint8_t dtmf[6];
    std::int32_t gains[2];
    std::uint8_t echo_canceller[12];
    VoiceOptions voice_options;
    std::uint32_t payload_types[kCodecCount];
    std::uint8_t codec_index;
    std::uint8_t tone_control[8];
    std::uint8_t tone_relay[3];
    IpHeaderBlock ip_header;
    std::uint8_t fax_options[9];
    std::uint8_t fax_level;
    std::uint8_t t38_auto_switch;
    std::uint16_t t38_switch_events;
};

struct FoipDefaults {
    VoiceOpenBlock voice_open;
    VoiceOptions voice_options;
    std::uint8_t fax_options[9];
    IpHeaderBlock ip_header;
    std::uint8_t fax_level;
};

struct ConferenceDefaults {
    std::uint8_t params[4];
    struct {
        std::uint8_t enable;
        std::int16_t values[10];
    } dts;
    struct {
        std::uint16_t enable;
        std::uint8_t b0, b1;
        std::int16_t values[6];
    } agc;
};

struct ToneSegment {
    std::uint16_t freq_a, level_a, freq_b, level_b, on_ms, off_ms;
};
struct ToneRecord {
    std::uint32_t direction;
    std::uint8_t param;
    std::uint16_t params[3];
    std::uint8_t mode;
    std::uint8_t flag;
    std::uint8_t repeat;
    std::uint8_t segment_count;
    ToneSegment segments[4];
};
inline constexpr unsigned kCidTextSize = 257;
inline constexpr unsigned kCidAlertTone = 25;  // the tone a caller-ID alert plays

// The signalling parameters of caller-ID generation, by the set-up command's items (u16
// fields go out most significant byte first). A start request completes its own copy.
struct CidGenerationBlock {
    std::uint8_t kind;  // 1: lead byte and text, 0: text alone
    std::uint8_t lead_byte;
    std::uint8_t text_length;
    char text[kCidTextSize];  // no terminator
    std::uint8_t i1a, i1b, i1c;
    std::uint16_t i1d;
    std::uint8_t i1e;
    std::uint16_t i1f;
    std::uint8_t i2a, i2b, i2c;
    std::uint16_t i2d;
    std::uint16_t i3a, i3b;
    std::uint8_t i3c;
    std::uint16_t i3d, i3e;
    std::uint8_t i4a, i4b, i4c;
    std::uint16_t i4d;
    std::uint8_t i4e, i4f;
    std::uint16_t i4g;
    std::uint8_t alert_flag;
    std::uint8_t alert_param;
    ToneRecord* alert_tone;  // none in the table; a request's private copy
};

// The caller-ID detector's parameters.
struct CidDetectionBlock {
    std::uint8_t d1, d2, d3, d4, d5, d6, d7;
    std::uint16_t d8, d9, d10;
    std::uint8_t d11, d12, d13, d14, d15, d16;
    std::uint8_t mode;  // 0 off, 1 on, 2 and above restart
};

struct CountryRecord {
    ToneRecord tones[kToneCount];
    CidGenerationBlock cid_generation;
    CidDetectionBlock cid_detection;
};

struct CodecEntry {
    std::uint8_t supported;
    std::uint16_t code;
    std::uint8_t range_count;
    std::uint8_t range1_max, range1_min;
    std::uint8_t range2_max, range2_min;
};
struct DeviceConfig {
    CodecEntry codecs[kCodecCount];
    std::uint32_t region_count;
    std::uint32_t region_base[kMemoryRegions];
    std::uint32_t region_size[kMemoryRegions];
};

}  // namespace vapi

struct VapiConfig {
    std::uint32_t response_timeout;  // seconds a request waits for the DSP
    std::uint32_t max_devices;
    std::uint32_t country_count;
    vapi::CountryRecord* countries;
    vapi::ConferenceDefaults* conference;
    vapi::VoipDefaults* voip;
    vapi::FoipDefaults* foip;
};

extern VapiConfig stVAPIConfig_g;
extern vapi::VoipDefaults stVoipDefaultParams_g;
extern vapi::FoipDefaults stFoipDefaultParams_g;
extern vapi::ConferenceDefaults stConfParams_g;
extern vapi::CountryRecord astCountryInfoList_g[vapi::kCountryCount];
extern vapi::DeviceConfig astDeviceConfig_g[vapi::kDeviceTypeCount];
extern vapi::ToneRecord astDtmfToneGenParams_g[16];

void DMGR_SetVAPIDefaults(VapiConfig* config);
void DMGR_SetVoIPDefaults(vapi::VoipDefaults* block);
void DMGR_SetFoIPDefaults(vapi::FoipDefaults* block);
void DMGR_SetVAPIDeviceConfig(vapi::DeviceConfig* table);

void* DMGR_GetChnlDefaults(std::uint16_t type);
vapi::CountryRecord* DMGR_GetCountryDefaults(unsigned country);
vapi::ConferenceDefaults* DMGR_GetConfDefaults();
vapi::DeviceConfig* DMGR_GetVAPIDeviceConfig(unsigned device_type);
