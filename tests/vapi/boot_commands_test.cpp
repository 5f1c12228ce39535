/*
 * Checks the exact messages that the VCORE boot command builders send over the three device
 * interfaces, by comparing what the emulator received with hand-written bytes or words. The
 * fixture opens one device per interface and mutes the emulator's answers, so a test sees outgoing
 * traffic only. Accepted commands go through sent(), which runs one builder on a device's
 * supervisory channel and returns the first command recorded. Refused commands are called
 * directly, and the tests then check the status, the printed text and that the emulator's record
 * stayed empty.
 */
#include "vapi/boot_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "vapi/boot_devices.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;

// The emulator reports commands sent to these three devices with interface type 0, 1 and 2
// respectively, and the tests check for those numbers.
constexpr std::uint32_t kCsme = test::kBootCsme;
constexpr std::uint32_t kPci = test::kBootPci;
constexpr std::uint32_t kPos = test::kBootPos;

using test::hex;

// Each test gets its own instance, so the boot devices are installed and removed, and the three
// devices reopened, around every test.
class BootCommands : public test::VapiBoard {
protected:
    // A constructor runs before SetUp, so the boot devices are already installed when the board's
    // own SetUp starts.
    BootCommands() { test::install_boot_devices(true); }
    void SetUp() override {
        VapiBoard::SetUp();
        // A failed open ends SetUp here and gtest then skips the test body, which matters because
        // sup() uses the device pointer without checking it.
        for (const std::uint32_t d : {kCsme, kPci, kPos}) ASSERT_EQ(VAPI_OpenDevice(d, nullptr), 0) << d;
        // No request awaits these commands: unanswered, nothing arrives while the library closes.
        for (unsigned code = 0; code < 256; ++code)
            emu.set_boot_behaviour(static_cast<std::uint8_t>(code), {.no_answer = true});
        // The POS builders share command code 0x14 and differ in a 32-bit sub-command, so these
        // are muted by sub-command as well as by code. The bound is inclusive, so the memory read
        // itself is covered.
        for (std::uint32_t sub = 0; sub <= vapi::kPosMemRead; ++sub) emu.set_pos_behaviour(sub, {.no_answer = true});
        // The refusal tests expect an empty record without clearing it themselves, so anything
        // recorded during setup has to be dropped here.
        emu.clear_commands();
    }
    // Undoes the setup in reverse: the board shuts down while the boot devices are still
    // installed, and only then are they removed.
    void TearDown() override {
        VapiBoard::TearDown();
        test::install_boot_devices(false);
    }
    // Requires an open device. The pointer refers to the record inside the device, not to a copy.
    vapi::ChannelRecord* sup(std::uint32_t device) { return &DMGR_GetDevice(device)->supervisory; }
    // The one command the builder sent, as the emulator took it.
    std::optional<sim::DspCommand> sent(const std::function<int(vapi::ChannelRecord*)>& build, std::uint32_t device) {
        // Clearing first makes front() below the command of this build and not one left by an
        // earlier case.
        emu.clear_commands();
        // A builder that reports failure returns at once without the five-second wait. Either way
        // an empty result means that no command can be inspected.
        if (build(sup(device)) != 0 || !emu.wait_for_commands(1, 5s)) return std::nullopt;
        return emu.commands().front();
    }
};

using Build = std::function<int(vapi::ChannelRecord*)>;
// The odd length makes padding visible: both download cases send 01 02 03 00 while their count
// field still says 3.
const std::uint8_t kBlock[3] = {0x01, 0x02, 0x03};

// Shows where the layouts differ. The PCI download sends address 0x12345678 as 34 12 78 56, high
// half first with each half little-endian, while the zero fill sends 78 56 34 12. POS commands
// under code 0x14 carry whole 32-bit little-endian values instead, so address 0x100 becomes 00 01
// 00 00.
TEST_F(BootCommands, HostOrderMessagesAsTheDeviceTakesThem) {
    struct Case {
        const char* name;
        std::uint32_t device;
        Build build;
        const char* bytes;  // from byte 1 on: byte 0 is the channel's command index
    };
    // In the 0x14 messages the sub-command occupies bytes 8 to 11 and the parameters start at byte
    // 12. For the PHY id that gives 01 00 00 00, then 07 00 00 00.
    const Case cases[] = {
        {"clock on PCI", kPci, VCORE_BRMSetClock, "00 0C 04 00 00 14 00"},
        {"clock mode", kPci, VCORE_BRMArmSetClkMode, "00 15 04 00 00 03 00"},
        {"chip select", kPci, VCORE_BRMSetCSParam, "00 0F 04 00 00 00 00 00 00 0C 00"},
        {"memory controller on PCI: 12 bytes", kPci, VCORE_BRMSetSdramParam, "00 0D 04 00 00 DB D2 EA 00 9E 07"},
        {"memory controller on POS: 16 bytes, no refresh words", kPos, VCORE_BRMSetSdramParam,
         "00 0D 04 00 00 DB D2 EA 00 9E 07 00 00 00 00"},
        {"second memory controller set", kPci, VCORE_BRMSetSdramParam2, "00 0E 04 00 00 0A 00 00 00 00 00"},
        {"download: the bytes as they stand, an odd one padded", kPci,
         [](vapi::ChannelRecord* s) { return VCORE_CsmDownload(s, kBlock, 3, 0x12345678); },
         "00 05 04 00 00 34 12 78 56 03 00 01 02 03 00"},
        {"zero fill: address low half first", kPci,
         [](vapi::ChannelRecord* s) { return VCORE_SendBRMZeroFill(s, 5, 0x12345678); },
         "00 08 04 00 00 78 56 34 12 05 00"},
        {"memory read", kPci, [](vapi::ChannelRecord* s) { return VCORE_BRMFifoRead(s, 0x12345678, 256); },
         "00 04 04 00 00 34 12 78 56 00 01"},
        {"double word write", kPci, [](vapi::ChannelRecord* s) { return VCORE_DwordWrite(s, 0x12345678, 0xAABBCCDD); },
         "00 17 04 00 00 34 12 78 56 BB AA DD CC 00 00"},
        {"double word address", kPci, [](vapi::ChannelRecord* s) { return VCORE_BRMDwordWriteAddr(s, 0x12345678); },
         "00 17 04 00 00 34 12 78 56 00 00"},
        {"double word value", kPos, [](vapi::ChannelRecord* s) { return VCORE_BRMDwordWriteData(s, 0xAABBCCDD); },
         "00 18 04 00 00 BB AA DD CC 00 00"},
        {"run", kPci, [](vapi::ChannelRecord* s) { return VCORE_RunMsp(s, 0x12345678); }, "00 06 04 00 00 34 12 78 56"},
        {"checksum run", kPci, [](vapi::ChannelRecord* s) { return VCORE_RunCheckSum(s, 0x1000); },
         "00 10 04 00 00 00 00 00 10"},
        {"PHY id", kPos, VCORE_POSPhyIdAssign, "00 14 04 00 00 00 00 01 00 00 00 07 00 00 00"},
        {"PLL", kPos, VCORE_POSSetPLL, "00 14 04 00 00 00 00 02 00 00 00 19 00 00 00"},
        {"POS memory controller", kPos, VCORE_POSSetSDRAM,
         "00 14 04 00 00 00 00 03 00 00 00 DB D2 00 00 2A 00 00 00 9E 07 00 00 00 00 00 00 00 00 00 00 0C 00 00 00"},
        {"fill", kPos, [](vapi::ChannelRecord* s) { return VCORE_POSMemFill(s, 0x100, 0x20, 0x5A); },
         "00 14 04 00 00 00 00 08 00 00 00 00 01 00 00 20 00 00 00 5A 00 00 00"},
        {"POS checksum", kPos, [](vapi::ChannelRecord* s) { return VCORE_POSChksum(s, 0x1000); },
         "00 14 04 00 00 00 00 07 00 00 00 00 10 00 00"},
        {"program start", kPos, [](vapi::ChannelRecord* s) { return VCORE_POSProgStart(s, 0x2000); },
         "00 14 04 00 00 00 00 06 00 00 00 00 20 00 00"},
        {"POS download", kPos, [](vapi::ChannelRecord* s) { return VCORE_POSDownload(s, kBlock, 3, 0x300); },
         "00 14 04 00 00 00 00 09 00 00 00 00 03 00 00 03 00 00 00 01 02 03 00"},
        {"POS read: a 16-bit count", kPos, [](vapi::ChannelRecord* s) { return VCORE_POSMemRead(s, 0x400, 256); },
         "00 14 04 00 00 00 00 0A 00 00 00 00 04 00 00 00 01 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cmd = sent(c.build, c.device);
        ASSERT_TRUE(cmd.has_value());
        // The two-way choice is enough because this table holds PCI and POS devices only.
        EXPECT_EQ(cmd->interface_type, c.device == kPci ? 1 : 2);
        EXPECT_EQ(cmd->channel_id, 0);
        // Comparing whole vectors checks the length too, which is what separates the 12-byte PCI
        // memory controller message from the 16-byte POS one.
        EXPECT_EQ(std::vector<std::uint8_t>(cmd->message.begin() + 1, cmd->message.end()), hex(c.bytes));
    }
}

// Here the emulator's decoded fields are compared, so the expected words are values and not wire
// bytes.
TEST_F(BootCommands, TheEthernetFormsTravelBigEndianAndTheRomTakesTheirValues) {
    struct Case {
        const char* name;
        Build build;
        std::uint8_t code;
        std::vector<std::uint16_t> words;
    };
    // Word order still depends on the command: 0x12345678 arrives as 0x5678, 0x1234 in the zero
    // fill but as 0x1234, 0x5678 in the double word write. The memory controller set has two more
    // words here, 10 and 0, than its PCI form.
    const Case cases[] = {
        {"clock", VCORE_BRMSetClock, 0x0C, {0x1400}},
        {"memory controller with the refresh words", VCORE_BRMSetSdramParam, 0x0D, {0xD2DB, 0x00EA, 0x079E, 10, 0}},
        {"zero fill", [](vapi::ChannelRecord* s) { return VCORE_SendBRMZeroFill(s, 5, 0x12345678); }, 0x08,
         {0x5678, 0x1234, 5}},
        {"double word write", [](vapi::ChannelRecord* s) { return VCORE_DwordWrite(s, 0x12345678, 0xAABBCCDD); }, 0x17,
         {0x1234, 0x5678, 0xAABB, 0xCCDD, 0}},
        {"double word value", [](vapi::ChannelRecord* s) { return VCORE_BRMDwordWriteData(s, 0xAABBCCDD); }, 0x18,
         {0xAABB, 0xCCDD, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cmd = sent(c.build, kCsme);
        ASSERT_TRUE(cmd.has_value());
        EXPECT_EQ(cmd->interface_type, 0);
        EXPECT_EQ(cmd->cmd_class, 0x04);
        EXPECT_EQ(cmd->type, c.code);
        EXPECT_EQ(cmd->words, c.words);
    }
}

// Refusal has to happen before anything is sent, so the status and the text are checked per case
// and the emulator's record once at the end.
TEST_F(BootCommands, ACommandOnAnInterfaceItDoesNotServeIsRefusedUnsent) {
    struct Case {
        const char* name;
        std::uint32_t device;
        Build build;
        const char* text;  // null: refused without a log
    };
    const Case cases[] = {
        {"clock on POS", kPos, VCORE_BRMSetClock, "VCORE_BRMSetClock: Invalid Interface type\r\n"},
        {"second memory controller set on CSME", kCsme, VCORE_BRMSetSdramParam2, nullptr},
        {"second memory controller set on POS", kPos, VCORE_BRMSetSdramParam2, nullptr},
        {"PHY id on CSME", kCsme, VCORE_POSPhyIdAssign, "VCORE_POSPhyIdAssign: Invalid Interface type\r\n"},
        {"PLL on PCI", kPci, VCORE_POSSetPLL, "VCORE_POSSetPLL: Invalid Interface type\r\n"},
        {"POS memory controller on PCI", kPci, VCORE_POSSetSDRAM, "VCORE_POSSetSDRAM: Invalid Interface type\r\n"},
        {"fill on CSME", kCsme, [](vapi::ChannelRecord* s) { return VCORE_POSMemFill(s, 0, 2, 0); },
         "VCORE_POSMemFill: Invalid Interface type\r\n"},
        {"POS checksum on PCI", kPci, [](vapi::ChannelRecord* s) { return VCORE_POSChksum(s, 0); },
         "VCORE_POSChksum: Invalid Interface type\r\n"},
        {"program start on PCI", kPci, [](vapi::ChannelRecord* s) { return VCORE_POSProgStart(s, 0); },
         "VCORE_POSProgStart: Invalid Interface type\r\n"},
        {"POS download on CSME", kCsme, [](vapi::ChannelRecord* s) { return VCORE_POSDownload(s, kBlock, 3, 0); },
         "VCORE_POSDownload: Invalid Interface type\r\n"},
        {"POS read on PCI", kPci, [](vapi::ChannelRecord* s) { return VCORE_POSMemRead(s, 0, 2); },
         "VCORE_POSMemRead: Invalid Interface type\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gtest allows one stdout capture at a time, so each case must collect its output before
        // the next one starts. The status check between is an EXPECT, which does not leave the
        // loop early.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.build(sup(c.device)), vapi::kStatusFailure);
        const std::string out = testing::internal::GetCapturedStdout();
        // Cases with null text must fail silently, so for them the word "Invalid" must be absent
        // from the output.
        if (c.text != nullptr) EXPECT_NE(out.find(c.text), std::string::npos) << out;
        else EXPECT_EQ(out.find("Invalid"), std::string::npos) << out;
    }
    EXPECT_TRUE(emu.commands().empty());
}

// Tests both sides of the limit: 31 is refused with a message naming the value, and 30 is sent.
TEST_F(BootCommands, PhyIdsAboveThirtyAreRefused) {
    // The builder takes the PHY id from the first byte of the device's interface data when it is
    // called, so writing through this pointer changes the next command without reopening the
    // device.
    auto* phy = static_cast<std::uint8_t*>(DMGR_GetDevice(kPos)->interface_info);
    *phy = 31;
    testing::internal::CaptureStdout();
    EXPECT_EQ(VCORE_POSPhyIdAssign(sup(kPos)), vapi::kStatusFailure);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "VCORE_POSPhyIdAssign: Invalid Phy Id(31). Valid range is 0 to 30\r\n"),
              std::string::npos);
    EXPECT_TRUE(emu.commands().empty());
    *phy = 30;
    const auto cmd = sent(VCORE_POSPhyIdAssign, kPos);
    ASSERT_TRUE(cmd.has_value());
    // Byte 12 is the low byte of the 32-bit parameter that follows the sub-command.
    EXPECT_EQ(cmd->message[12], 30);
}

}  // namespace
