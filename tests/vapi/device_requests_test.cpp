/*
 * Checks the requests that set up a whole device: TDM buses, Ethernet header and IP addresses. The
 * first tests work on bytes alone and compare the encoded blocks with their decoded structures.
 * The others send requests to the emulated board and check the commands and the fields kept in the
 * device record. Order matters there: the Ethernet header has to be set before an IP address is
 * accepted, and the first address fixes the address mode for later requests. The last test moves
 * to connection level, where the header is set around an open voice path.
 */
#include "vapi/device_requests.h"

#include <gtest/gtest.h>

#include "sys/app_services.h"
#include "vapi/connection_requests.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;
using test::Row;

// Reduces a log to its function codes in the order sent, so that a whole sequence can be compared
// at once.
std::vector<std::uint16_t> codes(const std::vector<sim::DspCommand>& log) {
    std::vector<std::uint16_t> out;
    for (const auto& c : log) out.push_back(c.function_code);
    return out;
}

// The board's first TDM block as its table holds it: one bus, 32 time slots.
const std::vector<std::uint8_t> kBoardTdm = {1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 32, 0, 0, 1, 0, 0, 0, 0, 0, 0};

// The smallest valid address block: one address in mode 0. The address holds its first octet in
// the lowest byte. The two service values differ so that a swap would show.
vapi::IpAddrInfo single(std::uint32_t address) {
    vapi::IpAddrInfo info{};
    info.count = 1;
    info.mode = 0;
    info.addresses[0] = address;
    info.service_a = 1;
    info.service_b = 2;
    return info;
}

const std::uint8_t kSrc[6] = {0x02, 0x00, 0xC0, 0xA8, 0x64, 0x07};
const std::uint8_t kDst[6] = {0x00, 0x13, 0x5F, 0xA0, 0x6C, 0x00};

TEST(DeviceBlockLayouts, TdmBlockBytes) {
    const auto t = vapi::decode_tdm_params(kBoardTdm);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bus_mode, 1);
    EXPECT_EQ(t->bus_count, 1);
    EXPECT_EQ(t->buses[0].frame, 32);
    EXPECT_EQ(t->buses[0].options[0], 1);
    EXPECT_EQ(t->buses[0].options[6], 1);
    EXPECT_EQ(t->buses[0].options[9], 1);
    // Encoding the decoded block must give back the same bytes, so no field is lost on the way.
    EXPECT_EQ(vapi::encode_tdm_params(*t), kBoardTdm);
    static_assert(vapi::kTdmHeaderSize + vapi::kTdmBusEntrySize == 24);
    vapi::TdmParams two{};
    two.bus_mode = 2;
    two.bus_count = 2;
    two.buses[1].frame = 0x3FF;
    two.buses[1].value2 = 0xABC;
    const auto b = vapi::encode_tdm_params(two);
    // A header of 4 bytes and two entries of 20 make 44, so the second entry starts at byte 24.
    // Its frame 0x3FF is stored low byte first, as FF 03.
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(b[24 + vapi::kTdmFrameOffset], 0xFF);
    EXPECT_EQ(b[24 + vapi::kTdmFrameOffset + 1], 0x03);
    EXPECT_EQ(b[24 + 16], 0xBC);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // Long enough for five full entries, 4 + 5 * 20 = 104 bytes, so the count alone is the reason
    // for the refusal and not a short buffer.
    std::vector<std::uint8_t> five(4 + 5 * 20, 0);
    five[0] = 4;
    five[2] = 5;
    const Case refused[] = {
        {"shorter than the header", {1, 0, 1}},
        {"an entry cut short", std::vector<std::uint8_t>(kBoardTdm.begin(), kBoardTdm.end() - 1)},
        {"a count of five", five},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(vapi::decode_tdm_params(c.bytes));
    }
}

TEST(DeviceBlockLayouts, IpAddressBlockBytes) {
    vapi::IpAddrInfo info = single(0x0764A8C0);  // 192.168.100.7 as the board stores it
    const auto b = vapi::encode_ip_addr_info(info);
    static_assert(sizeof b == vapi::kIpAddrInfoSize);
    // Count and mode come first and the addresses start at byte 4. The lowest byte of 0x0764A8C0
    // goes first, so the block shows C0 A8 64 07, the octets in their usual order.
    const std::uint8_t head[] = {1, 0, 0, 0, 0xC0, 0xA8, 0x64, 0x07};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), b.begin()));
    // The service bytes follow room for ten addresses: 4 + 10 * 4 = 44.
    EXPECT_EQ(b[44], 1);
    EXPECT_EQ(b[45], 2);
    const auto back = vapi::decode_ip_addr_info(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->addresses[0], info.addresses[0]);
    EXPECT_EQ(back->service_b, 2);
    // A block that has been cut short is refused as a whole, even though the one address it
    // carries is complete.
    EXPECT_FALSE(vapi::decode_ip_addr_info(std::span(b).first(47)));
}

class DeviceRequests : public test::VapiBoard {};

TEST_F(DeviceRequests, TheBoardsTdmBlockSendsSelectEnableAndOneBus) {
    const auto t = vapi::decode_tdm_params(kBoardTdm);
    ASSERT_EQ(VAPI_SetTDMParams(0, &*t, nullptr), 0);
    const auto log = emu.commands();
    EXPECT_EQ(codes(log), (std::vector<std::uint16_t>{0x0417, 0x0405, 0x0407}));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].words[1], 1);
    EXPECT_EQ(log[1].words[1], 1);
    // Option n sits in bit 8 + n of this word: option 1 gives 0x0200, option 7 gives 0x8000, and
    // frame 32 adds 0x0020. The options count from 1 here, so option 7 is options[6].
    EXPECT_EQ(log[2].words[1], 0x8220);  // options 1 and 7, frame 32
    EXPECT_EQ(log[2].words[2], 0x0400);  // option 10
    for (const auto& c : log) EXPECT_EQ(c.channel_id, 0xFFFF);
}

// The entries differ in id, frame and last value, so sending entry 0 twice would show in words 1,
// 3 and 4.
TEST_F(DeviceRequests, TdmSetUpOfTwoBusesSendsTheSecondFromEntryOne) {
    vapi::TdmParams t{};
    t.bus_mode = 2;
    t.bus_count = 2;
    t.buses[0] = {0, {}, 32, 0, 0};
    t.buses[1] = {1, {}, 64, 0, 0x123};
    ASSERT_EQ(VAPI_SetTDMParams(0, &t, nullptr), 0);
    const auto log = emu.commands();
    EXPECT_EQ(codes(log), (std::vector<std::uint16_t>{0x0417, 0x0405, 0x0407, 0x0407}));
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[3].words[1], 64);
    EXPECT_EQ(log[3].words[3], 0x123);
    EXPECT_EQ(log[3].words[4], 1 << 2);  // bus id 1
}

TEST_F(DeviceRequests, TdmRefusals) {
    vapi::TdmParams t{};
    t.bus_count = 1;
    t.buses[0].frame = 32;
    struct Case {
        const char* name;
        std::uint16_t mode, count;
        int want;
    };
    // Each row breaks one rule: 3 is not a bus mode, two buses do not fit mode 1, and a count of 5
    // is above the four entries of the block.
    const Case cases[] = {
        {"bus mode 3", 3, 1, vapi::kStatusInvalidParam},
        {"more buses than the mode", 1, 2, vapi::kStatusInvalidParam},
        {"more buses than the block holds", 4, 5, vapi::kStatusInvalidParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.bus_mode = c.mode;
        t.bus_count = c.count;
        EXPECT_EQ(VAPI_SetTDMParams(0, &t, nullptr), c.want);
    }
    EXPECT_EQ(VAPI_SetTDMParams(0, nullptr, nullptr), vapi::kStatusInvalidParam);
    // The block still holds the mode and count of the last refused case, so this answer also shows
    // that the device is looked up before the block is examined.
    EXPECT_EQ(VAPI_SetTDMParams(3, &t, nullptr), vapi::kStatusInvalidDevice);
    // Made valid again, so that the booting state is the one thing left to refuse.
    t.bus_mode = 1;
    t.bus_count = 1;
    device()->state = 2;  // booting
    EXPECT_EQ(VAPI_SetTDMParams(0, &t, nullptr), vapi::kStatusDeviceState);
    device()->state = vapi::kDeviceUp;
    EXPECT_FALSE(emu.wait_for_commands(1, 50ms));
}

TEST_F(DeviceRequests, MacBeforeIp) {
    const vapi::IpAddrInfo info = single(0x0764A8C0);
    // Nothing is sent and the address is not remembered: the caller has to repeat the request
    // after setting the Ethernet header.
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &info, nullptr), vapi::kStatusPrerequisite);
    EXPECT_FALSE(emu.wait_for_commands(1, 50ms));

    ASSERT_EQ(VAPI_SetEthMac(0, vapi::kLevelDevice, kSrc, kDst, nullptr), 0);
    auto log = emu.commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].function_code, 0x0100);
    EXPECT_EQ(log[0].channel_id, 0xFFFF);
    EXPECT_EQ(log[0].length, 24);
    // This flag is what the address request looks at; from here on it is accepted.
    EXPECT_EQ(device()->eth_header_set, 1);

    emu.clear_commands();
    ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &info, nullptr), 0);
    log = emu.commands();
    EXPECT_EQ(codes(log), (std::vector<std::uint16_t>{0x0302, 0x0303}));
    ASSERT_EQ(log.size(), 2u);
    // Both services in one word: service_b, 2, in the high byte and service_a, 1, in the low byte.
    EXPECT_EQ(log[0].words[1], 0x0201);
    // The address is split with its low half first: 0x0764A8C0 gives 0xA8C0 and then 0x0764.
    EXPECT_EQ(log[1].words[1], 0xA8C0);
    EXPECT_EQ(log[1].words[2], 0x0764);
    EXPECT_EQ(device()->ip_mode, vapi::kIpModeIp);
    EXPECT_EQ(device()->address_mode, vapi::kAddressModeSingle);
    const std::uint8_t ip[4] = {0xC0, 0xA8, 0x64, 0x07};
    EXPECT_TRUE(std::equal(ip, ip + 4, device()->ip_address));

    // A repeat skips the IP service command; the other mode is refused from now on.
    emu.clear_commands();
    ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &info, nullptr), 0);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x0303}));
    emu.clear_commands();
    vapi::IpAddrInfo list = info;
    list.mode = 1;
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &list, nullptr), vapi::kStatusInvalidParam);
    EXPECT_FALSE(emu.wait_for_commands(1, 50ms));
}

TEST_F(DeviceRequests, IpBlockRefusals) {
    // Set first, because without it the blocks below would be refused for the missing header and
    // not for their contents.
    ASSERT_EQ(VAPI_SetEthMac(0, vapi::kLevelDevice, kSrc, kDst, nullptr), 0);
    emu.clear_commands();
    vapi::IpAddrInfo info = single(0x0764A8C0);
    info.mode = 1;
    // Two addresses are announced but only entry 0 is filled. Entry 1 is still zero, and the
    // printed message names that index.
    info.count = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &info, nullptr), vapi::kStatusInvalidParam);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Invalid SrcIpAddr at index 1"), std::string::npos) << out;
    // The two counts just outside the permitted range of 1 to 10.
    for (const std::uint8_t count : {std::uint8_t{0}, std::uint8_t{11}}) {
        SCOPED_TRACE(count);
        vapi::IpAddrInfo c = single(0x0764A8C0);
        c.count = count;
        EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &c, nullptr), vapi::kStatusInvalidParam);
    }
    const vapi::IpAddrInfo zero = single(0);
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &zero, nullptr), vapi::kStatusInvalidParam);
    // A null address block has a status of its own here, unlike a null TDM block, which is
    // answered as an invalid parameter.
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, nullptr, nullptr), vapi::kStatusNullPointer);
    EXPECT_EQ(VAPI_SetEthMac(0, vapi::kLevelDevice, kSrc, nullptr, nullptr), vapi::kStatusNullPointer);
    EXPECT_EQ(VAPI_SetEthMac(0, 3, kSrc, kDst, nullptr), vapi::kStatusInvalidParam);
    // At connection level the first argument is a connection id, so 9 is refused as an unknown
    // connection and not as an unknown device.
    EXPECT_EQ(VAPI_SetEthMac(9, vapi::kLevelConnection, kSrc, kDst, nullptr), vapi::kStatusInvalidConnection);
    EXPECT_FALSE(emu.wait_for_commands(1, 50ms));
}

TEST_F(DeviceRequests, AnAddressListAfterAPassedThroughIpService) {
    ASSERT_EQ(VAPI_SetEthMac(0, vapi::kLevelDevice, kSrc, kDst, nullptr), 0);
    Row service(6, 0, 0x0302, 10);
    // The IP service is set by a passed-through command this time. The address request that
    // follows does not send 0x0302 again, just the list command 0x010F.
    ASSERT_EQ(VAPI_PassThru(0, vapi::kLevelDevice, &service.msg, nullptr, nullptr, nullptr), 0);
    emu.clear_commands();
    vapi::IpAddrInfo info = single(0x0764A8C0);
    info.mode = 1;
    info.count = 2;
    info.addresses[1] = 0x0864A8C0;
    ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &info, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{0x010F}));
    EXPECT_EQ(log[0].length, 16);
    EXPECT_EQ(device()->address_mode, vapi::kAddressModeList);
}

TEST_F(DeviceRequests, ConnectionEthernetHeaderClosesAnOpenVoicePathAroundIt) {
    vapi::ChannelRecord* ch = connect(3, 12);
    // Created disabled (the default disable bit): nothing to close.
    ASSERT_EQ(VAPI_SetEthMac(3, vapi::kLevelConnection, kSrc, kDst, nullptr), 0);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x9010}));
    Row alt(6, 0, 0x0500, 10);
    // Enabling needs the device's IP set-up, and the alternate mode provides it without an IP
    // header.
    ASSERT_EQ(VAPI_PassThru(0, vapi::kLevelDevice, &alt.msg, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(VAPI_EnableConnection(3, nullptr), 0);
    emu.clear_commands();
    ASSERT_EQ(VAPI_SetEthMac(3, vapi::kLevelConnection, kSrc, kDst, nullptr), 0);
    const auto log = emu.commands();
    // The path is now open and enabled, so the header goes between a close and a new open, the
    // first 0x8000 with operation 0 and the second with 1. The connection's copy must end at 1, as
    // it was before.
    EXPECT_EQ(codes(log), (std::vector<std::uint16_t>{0x8000, 0x9010, 0x8000}));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].words[1], 0);
    EXPECT_EQ(log[1].channel_id, 12);
    EXPECT_EQ(log[2].words[1], 1);
    EXPECT_EQ(vapi::voice_open_of(ch)->uVoiceOperation, 1u);
    EXPECT_EQ(device()->eth_header_set, 0);  // a connection's header is not the device's
    // A fax connection takes no Ethernet header of its own.
    ASSERT_EQ(VAPI_CreateConnection(0, 4, vapi::kChannelTypeFoip, 4, 0, nullptr, 0), 0);
    EXPECT_EQ(VAPI_SetEthMac(4, vapi::kLevelConnection, kSrc, kDst, nullptr), vapi::kStatusNotSupported);
}

}  // namespace
