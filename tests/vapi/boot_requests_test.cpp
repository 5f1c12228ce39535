/*
 * Boots emulated devices, assigns boot MACs and takes core dumps, then compares the commands the
 * emulator logged, its memory and the device state. The first part drives device 1 over the DSP
 * interface, where a boot MAC has to be assigned before an image is accepted; the second drives
 * the PCI and POS devices, which boot straight from the unbooted state. A refused or failed boot
 * puts the device back to unbooted, so on the DSP interface the assignment is repeated before the
 * next try. Small helpers reduce a command log to lists of codes or sizes.
 */
#include "vapi/boot_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sys/log_capture.h"
#include "vapi/aif_fixture.h"
#include "vapi/boot_devices.h"
#include "vapi/transport.h"
#include "vapi/ut_log.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBooted = 1;  // a device that needs a boot, on the DSP's interface
// Base and size of the memory that dump index 1 reads. The images here load at the same base, so a
// boot can be checked through a dump, and offset 0x2000 is the first one a dump refuses.
constexpr std::uint32_t kRegion1 = 0x09000000;
constexpr std::uint32_t kRegion1Size = 0x2000;
constexpr std::array<std::uint8_t, 6> kBootedMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};

// The board's table with device 1 reached through the DSP interface.
void booted_device_on_dsp_interface(CsmeUserDevice* rows, unsigned count) {
    // A table too short to have row 1 is left as it is.
    if (count > kBooted) rows[kBooted].interface_name = platform::kDspInterfaceName;
}

// The boot ROM commands of a log (their code is the type byte of the single form).
std::vector<std::uint8_t> rom_codes(const std::vector<sim::DspCommand>& log) {
    std::vector<std::uint8_t> out;
    // Class 0x04 picks out the boot ROM's commands; other traffic in the log is passed over, so
    // the lists compared below hold ROM steps alone, in the order sent.
    for (const auto& c : log)
        if (c.cmd_class == 0x04) out.push_back(c.type);
    return out;
}
// Byte counts of the 0x05 commands, taken from their third word. A command with fewer than three
// words is listed as 0, which makes the comparison fail instead of reading past the end of its
// words.
std::vector<std::uint16_t> download_sizes(const std::vector<sim::DspCommand>& log) {
    std::vector<std::uint16_t> out;
    for (const auto& c : log)
        if (c.cmd_class == 0x04 && c.type == 0x05) out.push_back(c.words.size() > 2 ? c.words[2] : 0);
    return out;
}

// Device 1 open and not yet booted. Tests call assign() themselves, because several of them check
// what happens without it.
class Boot : public test::VapiBoard {
protected:
    explicit Boot(std::uint32_t response_seconds = 30) : VapiBoard(response_seconds) {
        // Set in the constructor, so the changed row is in place before SetUp brings the board up
        // and opens device 1.
        vapi::set_device_table_hook(booted_device_on_dsp_interface);
    }
    void SetUp() override {
        VapiBoard::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
        // device that did not open.
        ASSERT_EQ(VAPI_OpenDevice(kBooted, nullptr), 0);
        ASSERT_EQ(booted()->state, vapi::kDeviceNotBooted);
    }
    void TearDown() override {
        // The board comes down while the hook is still in. Clearing it afterwards keeps later
        // fixtures in the same process from finding device 1 on the DSP interface.
        VapiBoard::TearDown();
        vapi::set_device_table_hook(nullptr);
    }
    vapi::DeviceRecord* booted() { return DMGR_GetDevice(kBooted); }
    // Boot MAC assigned and the log empty after it.
    void assign() {
        ASSERT_EQ(VAPI_AssignBootMAC(kBooted, nullptr), 0);
        // Drops the three assignment commands, so a test that lists ROM codes afterwards sees
        // those of the boot alone.
        emu.clear_commands();
    }
    // 4000 code bytes at the region's base and a 100-byte section 4096 bytes in. The code is
    // longer than two full chunks, and the section starts a chunk of its own though the last code
    // chunk has room left.
    static std::vector<std::uint8_t> small_image() {
        test::AifSpec s;
        s.base = kRegion1;
        s.code = test::pattern(4000, 1);
        s.fat.push_back({kRegion1 + 4096, test::pattern(100, 9)});
        return test::build_aif(s);
    }
};

TEST_F(Boot, BootMacAssignmentBroadcastsTheMacsThenWritesAndReadsTheRomWord) {
    // The state is tested ahead of the image: 4000 code bytes do not fit in the 200 given here,
    // which would end in -68010 had the image been looked at first.
    EXPECT_EQ(VAPI_BootDevice(kBooted, small_image().data(), 200, nullptr), -68039);  // not assigned yet
    EXPECT_EQ(VAPI_AssignBootMAC(0, nullptr), vapi::kStatusDeviceState);            // up already
    ASSERT_EQ(VAPI_AssignBootMAC(kBooted, nullptr), 0);
    EXPECT_EQ(booted()->state, vapi::kDeviceMacAssigned);
    EXPECT_EQ(emu.assigned_mac(), kBootedMac);
    const auto log = emu.commands();
    ASSERT_EQ(rom_codes(log), (std::vector<std::uint8_t>{0x1B, 0x0B, 0x0A}));
    // The command that hands out the MAC goes to the broadcast address, since the device cannot be
    // reached by that MAC before it has it. The write that follows is sent to the new address.
    EXPECT_EQ(log[0].dest_mac, (std::array<std::uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    const auto* info = static_cast<const CsmeDevInfo*>(booted()->interface_info);
    // The device's MAC, the host's MAC and 0x889B, seven words in all. Each word has the earlier
    // MAC byte in its high half: 00 11 becomes 0x0011.
    const std::vector<std::uint16_t> macs = {
        0x0011, 0x2233, 0x4456,
        static_cast<std::uint16_t>(info->host_mac[0] << 8 | info->host_mac[1]),
        static_cast<std::uint16_t>(info->host_mac[2] << 8 | info->host_mac[3]),
        static_cast<std::uint16_t>(info->host_mac[4] << 8 | info->host_mac[5]),
        0x889B};
    EXPECT_EQ(log[0].words, macs);
    // Write and read name the same two address words. The write carries the value 0x0010 in its
    // third word, where the read has 0.
    EXPECT_EQ(log[1].words, (std::vector<std::uint16_t>{0x100D, 0xE344, 0x0010}));
    EXPECT_EQ(log[1].dest_mac, kBootedMac);
    EXPECT_EQ(log[2].words, (std::vector<std::uint16_t>{0x100D, 0xE344, 0}));
    // The word 0x0010 lies in the device's memory low byte first, as 10 00.
    EXPECT_EQ(emu.read_memory(vapi::kBootMacAddress, 2), (std::vector<std::uint8_t>{0x10, 0x00}));
    // An assignment is taken in the unbooted state. A device that already has its MAC gives
    // -68039, while one that is up, like device 0 above, gives kStatusDeviceState.
    EXPECT_EQ(VAPI_AssignBootMAC(kBooted, nullptr), -68039);
    EXPECT_EQ(VAPI_AssignBootMAC(7, nullptr), vapi::kStatusInvalidDevice);
}

TEST_F(Boot, ImageGoesInChunksAfterTheRomSetUpAndTheDeviceComesUp) {
    assign();
    const std::vector<std::uint8_t> img = small_image();
    // Without a request struct the call returns once the boot is over, so state, log and memory
    // can be checked right away. With one it returns kStatusPending.
    ASSERT_EQ(VAPI_BootDevice(kBooted, img.data(), static_cast<std::uint32_t>(img.size()), nullptr), 0);
    EXPECT_EQ(booted()->state, vapi::kDeviceUp);
    const auto log = emu.commands();
    // Four set-up codes, one 0x05 for each chunk, and 0x06 last, which starts the program.
    EXPECT_EQ(rom_codes(log), (std::vector<std::uint8_t>{0x0C, 0x15, 0x0D, 0x0F, 0x05, 0x05, 0x05, 0x05, 0x06}));
    // 4000 code bytes make 1360 + 1360 + 1280. The 100-byte section is not joined to the short
    // chunk before it, because it loads at another address.
    EXPECT_EQ(download_sizes(log), (std::vector<std::uint16_t>{1360, 1360, 1280, 100}));
    // One command a record: each chunk waits for the answer to the one before.
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_GT(log[i].record, log[i - 1].record);
    EXPECT_EQ(emu.read_memory(kRegion1, 4000), test::pattern(4000, 1));
    EXPECT_EQ(emu.read_memory(kRegion1 + 4096, 100), test::pattern(100, 9));
    EXPECT_TRUE(emu.program_started());
    // Up now: a second boot and a second assignment are refused.
    EXPECT_EQ(VAPI_BootDevice(kBooted, img.data(), static_cast<std::uint32_t>(img.size()), nullptr), -68039);
    // The two entry points report a device that is up with different codes: a boot over the DSP
    // interface gives -68039, an assignment kStatusDeviceState.
    EXPECT_EQ(VAPI_AssignBootMAC(kBooted, nullptr), vapi::kStatusDeviceState);
}

TEST_F(Boot, ImagesThatDoNotHoldWhatTheyDeclareAreRefusedBeforeAnythingLoads) {
    const std::vector<std::uint8_t> good = small_image();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
    };
    std::vector<Case> cases;
    cases.push_back({"under 128 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 100)});
    // Copies the good image and overwrites one little-endian word, so each case has a single wrong
    // field. The sizes near 4 GiB catch 32-bit sums that wrap: 128 + 0xFFFFFF80 is 0, and 128 +
    // 4000 + 0xFFFFFFF0 is 4112, both of which would seem to lie inside the image.
    auto set = [&](const char* name, std::size_t offset, std::uint32_t value) {
        std::vector<std::uint8_t> img = good;
        bytes::put_le32(img, offset, value);
        cases.push_back({name, img});
    };
    set("read-only size past the end", vapi::kAifReadOnlySize, static_cast<std::uint32_t>(good.size()));
    set("read-only size near 4 GiB", vapi::kAifReadOnlySize, 0xFFFFFF80u);
    set("read-write size past the end", vapi::kAifReadWriteSize, 0xFFFFFFF0u);
    set("first entry past the end", vapi::kAifFirstFat, static_cast<std::uint32_t>(good.size() - 10));
    set("payload past the end", test::fat_offset(good, 0) + 8, 101);
    {
        test::AifSpec s;
        s.code = test::pattern(64, 1);
        s.fat.push_back({0x100, test::pattern(8, 2)});
        s.fat.push_back({0x200, test::pattern(8, 3)});
        std::vector<std::uint8_t> img = test::build_aif(s);
        // The first word of an entry is the offset of the next one. Here the second entry leads
        // back to the first, so a loader that followed the chain without a check would never reach
        // its end.
        bytes::put_le32(img, test::fat_offset(img, 1), static_cast<std::uint32_t>(test::fat_offset(img, 0)));
        cases.push_back({"chain that points back", img});
        s.fat[1].name = "CHECKSUM";
        // A CHECKSUM entry's payload begins with a 4-byte address, so 3 bytes cannot hold it.
        s.fat[1].payload = {1, 2, 3};
        cases.push_back({"checksum entry under 4 bytes", test::build_aif(s)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed in every round, since the refusal before it took the device back to unbooted;
        // without it the boot would end in -68039 and the image would not be examined.
        assign();
        EXPECT_EQ(VAPI_BootDevice(kBooted, c.image.data(), static_cast<std::uint32_t>(c.image.size()), nullptr), -68010);
        EXPECT_EQ(booted()->state, vapi::kDeviceNotBooted);
        EXPECT_EQ(emu.downloads(), 0u);
        // Not even a set-up command went out: the whole image is checked before the ROM is spoken
        // to.
        EXPECT_TRUE(rom_codes(emu.commands()).empty());
    }
    // The last case left the device without a MAC, so this also shows that a null image is
    // answered ahead of the state test.
    EXPECT_EQ(VAPI_BootDevice(kBooted, nullptr, 10, nullptr), vapi::kStatusNullPointer);
}

TEST_F(Boot, ZeroSizedEntriesAreSkippedAndAnImageWithoutDataWaitsForTheRunAnswer) {
    assign();
    test::AifSpec s;
    s.base = kRegion1;
    s.code = test::pattern(10, 4);
    // An entry with no payload stays in the chain but causes no 0x05 command, hence sizes 10 and 6
    // below with no 0 between them.
    s.fat.push_back({kRegion1 + 0x100, {}});
    // Six bytes are enough for a CHECKSUM entry, and its payload is loaded to its address like
    // that of an ordinary section.
    s.fat.push_back({kRegion1 + 0x200, test::pattern(6, 5), "CHECKSUM"});
    const std::vector<std::uint8_t> img = test::build_aif(s);
    ASSERT_EQ(VAPI_BootDevice(kBooted, img.data(), static_cast<std::uint32_t>(img.size()), nullptr), 0);
    EXPECT_EQ(download_sizes(emu.commands()), (std::vector<std::uint16_t>{10, 6}));
    EXPECT_EQ(emu.read_memory(kRegion1 + 0x200, 6), test::pattern(6, 5));

    // No data and no payload at all: the run's answer, then the ready report, end it.
    ASSERT_EQ(VAPI_CloseDevice(kBooted, 0), 0);
    ASSERT_EQ(VAPI_OpenDevice(kBooted, nullptr), 0);
    assign();
    test::AifSpec bare;
    bare.code = test::pattern(2, 6);
    const std::vector<std::uint8_t> small = test::build_aif(bare);
    EXPECT_EQ(VAPI_BootDevice(kBooted, small.data(), static_cast<std::uint32_t>(small.size()), nullptr), 0);
}

TEST_F(Boot, ABadReadyReportFailsTheBoot) {
    assign();
    // The emulator's ready report carries this word. 0xFFFF is the value that lets a boot succeed;
    // 1 ends it with -68036 and shows up in the printed message.
    emu.set_supervisor_ready(0x0001);
    const std::vector<std::uint8_t> img = small_image();
    testing::internal::CaptureStdout();
    EXPECT_EQ(VAPI_BootDevice(kBooted, img.data(), static_cast<std::uint32_t>(img.size()), nullptr), -68036);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Supervisor Ready returned an error 1"), std::string::npos);
    EXPECT_EQ(booted()->state, vapi::kDeviceNotBooted);
    // A refused run command.
    emu.set_supervisor_ready(0xFFFF);
    // The failed boot dropped the assigned state, so the MAC is assigned again before the second
    // try.
    assign();
    // With the good ready report back in place, the refused 0x06 is the one thing that can fail.
    // It has its own code, -68035, apart from the -68036 of a bad report.
    emu.set_boot_behaviour(0x06, {.status = 1});
    EXPECT_EQ(VAPI_BootDevice(kBooted, img.data(), static_cast<std::uint32_t>(img.size()), nullptr), -68035);
}

TEST_F(Boot, ASecondBootQueuedBehindASuccessfulOneFindsTheDeviceUpAtItsLaunch) {
    assign();
    const std::vector<std::uint8_t> img = small_image();
    // Static, so that the callback can use them without a capture and still convert to a plain
    // function pointer. The count is reset below in case the test is repeated in one process.
    static std::atomic<int> calls{0};
    static std::atomic<int> statuses[2];
    calls = 0;
    const auto cb = [](std::uint32_t, std::uint8_t, std::int32_t status, void*, std::uint32_t, std::uint32_t id) {
        // The status is stored before the count goes up, so once the waiting loop reads 2 both
        // statuses are there. The request's id, 0 or 1, is the index.
        statuses[id].store(status);
        ++calls;
    };
    const RequestStruct first{0, cb};
    const RequestStruct second{1, cb};
    // The first is under way (its first answer held back) when the second passes the entry
    // point's test, as it would had it come just before the first was launched.
    sim::DspBehaviour slow;
    // 0x0C is the first command of a boot. Holding its answer back for 200 ms keeps the first
    // request busy while the second is queued.
    slow.delay = 200ms;
    emu.set_boot_behaviour(0x0C, slow);
    ASSERT_EQ(VAPI_BootDevice(kBooted, img.data(), static_cast<std::uint32_t>(img.size()), &first), vapi::kStatusPending);
    // Puts back the state that the entry point asks for, so the second request gets into the
    // queue. The store is atomic because the first boot is still running and works on the same
    // device record.
    std::atomic_ref<std::uint8_t>(booted()->state).store(vapi::kDeviceMacAssigned);
    ASSERT_EQ(VAPI_BootDevice(kBooted, img.data(), static_cast<std::uint32_t>(img.size()), &second), vapi::kStatusPending);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (calls.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(calls.load(), 2);
    EXPECT_EQ(statuses[0].load(), 0);
    // The second request meets the state test again when its turn comes. By then the first has
    // finished and the device is up, so it ends with kStatusDeviceState and leaves that state
    // alone.
    EXPECT_EQ(statuses[1].load(), vapi::kStatusDeviceState);
    EXPECT_EQ(booted()->state, vapi::kDeviceUp);
}

TEST_F(Boot, BootThenDumpGivesBackTheCodeBytes) {
    assign();
    const std::vector<std::uint8_t> img = small_image();
    ASSERT_EQ(VAPI_BootDevice(kBooted, img.data(), static_cast<std::uint32_t>(img.size()), nullptr), 0);
    emu.clear_commands();
    // The buffer has exactly the region's size, so one call can take it all. The 0xEE fill and the
    // 7 in last are values the dump has to overwrite.
    std::vector<std::uint8_t> buf(kRegion1Size, 0xEE);
    std::uint32_t got = 0;
    std::uint8_t last = 7;
    ASSERT_EQ(VAPI_GetCoreDump(kBooted, 1, buf.data(), static_cast<std::uint32_t>(buf.size()), &got, 0, &last), 0);
    EXPECT_EQ(got, kRegion1Size);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4000), test::pattern(4000, 1));
    EXPECT_EQ(booted()->state, vapi::kDeviceDumpReady);
    // A dump of a running device starts with the MAC broadcast, 0x1B, and then the set-up codes of
    // a boot. Only the first five are compared, as the reads follow them.
    const auto codes = rom_codes(emu.commands());
    ASSERT_GE(codes.size(), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(codes.begin(), codes.begin() + 5),
              (std::vector<std::uint8_t>{0x1B, 0x0C, 0x15, 0x0D, 0x0F}));
}

TEST_F(Boot, DumpFillsOneBufferPerCallAndTheNextCallGoesOn) {
    emu.write_memory(kRegion1, test::pattern(kRegion1Size, 3));
    // 5000 bytes hold three reads of 1400, 4200 in all. A fourth would need 5600, so the call
    // stops there and reports that more is left.
    std::vector<std::uint8_t> buf(5000);
    std::uint32_t got = 0;
    std::uint8_t last = 0;
    ASSERT_EQ(VAPI_GetCoreDump(kBooted, 1, buf.data(), 5000, &got, 0, &last), 0);
    EXPECT_EQ(got, 4200u);
    EXPECT_EQ(last, 0);
    const std::vector<std::uint8_t> memory = test::pattern(kRegion1Size, 3);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4200, memory.begin()));
    // Byte counts of the 0x04 reads in the log as it stands at each call, which is why the log is
    // cleared before every further dump.
    auto reads = [&] {
        std::vector<std::uint16_t> n;
        for (const auto& c : emu.commands())
            if (c.cmd_class == 0x04 && c.type == 0x04) n.push_back(c.words[2]);
        return n;
    };
    EXPECT_EQ(reads(), (std::vector<std::uint16_t>{1400, 1400, 1400}));
    emu.clear_commands();
    // The caller passes the offset where the last call stopped. 8192 - 4200 leaves 3992 bytes,
    // read as 1400 + 1400 + 1192, and last becomes 1.
    ASSERT_EQ(VAPI_GetCoreDump(kBooted, 1, buf.data(), 5000, &got, 4200, &last), 0);
    EXPECT_EQ(got, 3992u);
    EXPECT_EQ(last, 1);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 3992, memory.begin() + 4200));
    EXPECT_EQ(reads(), (std::vector<std::uint16_t>{1400, 1400, 1192}));  // no set-up the second time

    // An odd rest: 2 bytes, then 1.
    emu.clear_commands();
    ASSERT_EQ(VAPI_GetCoreDump(kBooted, 1, buf.data(), 5000, &got, kRegion1Size - 3, &last), 0);
    EXPECT_EQ(reads(), (std::vector<std::uint16_t>{2, 1}));
    EXPECT_EQ(got, 3u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 3, memory.end() - 3));
}

TEST_F(Boot, DumpRefusals) {
    std::vector<std::uint8_t> buf(16);
    std::uint32_t got = 0;
    std::uint8_t last = 0;
    // A connection on device 0, which is up. It is looked up again at the end to see that the
    // refused dump left that device alone.
    ASSERT_NE(connect(5, 6), nullptr);
    struct Case {
        const char* name;
        std::uint32_t device;
        std::uint8_t index;
        std::uint32_t offset;
        int want;
    };
    // The limits are tight: offset 0x2000 is refused, while an offset three bytes lower is read in
    // the test above.
    const Case cases[] = {
        {"a device that needs no boot", 0, 1, 0, -68024},
        {"index past the memories", kBooted, 3, 0, -68025},
        {"offset at the memory's end", kBooted, 1, kRegion1Size, -68026},
        {"no such device", 8, 0, 0, vapi::kStatusInvalidDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VAPI_GetCoreDump(c.device, c.index, buf.data(), 16, &got, c.offset, &last), c.want);
    }
    EXPECT_EQ(VAPI_GetCoreDump(kBooted, 1, nullptr, 16, &got, 0, &last), vapi::kStatusNullPointer);
    EXPECT_NE(DMGR_GetConnection(5), nullptr);  // device 0 was not closed
    EXPECT_TRUE(rom_codes(emu.commands()).empty());
}

// One response second instead of 30, so that steps left without an answer run out quickly.
class BootTimeouts : public Boot {
protected:
    BootTimeouts() : Boot(1) {}
};

TEST_F(BootTimeouts, UnansweredStepsEndWithTheirOwnCodes) {
    // The word write of the assignment.
    emu.set_boot_behaviour(0x0B, {.no_answer = true});
    EXPECT_EQ(VAPI_AssignBootMAC(kBooted, nullptr), -68034);
    EXPECT_EQ(booted()->state, vapi::kDeviceNotBooted);
    emu.set_boot_behaviour(0x0B, {});
    // A ready report that never comes.
    assign();
    // No ready report at all. It ends in the same -68036 as a report with a bad value.
    emu.set_supervisor_ready(std::nullopt);
    const std::vector<std::uint8_t> img = small_image();
    EXPECT_EQ(VAPI_BootDevice(kBooted, img.data(), static_cast<std::uint32_t>(img.size()), nullptr), -68036);
    EXPECT_EQ(booted()->state, vapi::kDeviceNotBooted);
    // A chunk that is never answered.
    emu.set_supervisor_ready(0xFFFF);
    assign();
    // A chunk has no code of its own: the general timeout status comes back, and the device is
    // unbooted again as after the other failures.
    emu.set_boot_behaviour(0x05, {.no_answer = true});
    EXPECT_EQ(VAPI_BootDevice(kBooted, img.data(), static_cast<std::uint32_t>(img.size()), nullptr),
              vapi::kStatusTimeout);
    EXPECT_EQ(booted()->state, vapi::kDeviceNotBooted);
}

// ---- PCI and POS ----

// The command of a host-order device a log entry stands for: the ROM's code on PCI, the
// sub-command on POS.
std::vector<std::uint32_t> host_steps(const std::vector<sim::DspCommand>& log) {
    // PCI entries have the code in their type byte. POS entries have it in bytes 8 to 11 of the
    // message, hence the test for 12 bytes. Entries of other interfaces are left out.
    std::vector<std::uint32_t> out;
    for (const auto& c : log) {
        if (c.interface_type == 1) out.push_back(c.type);
        else if (c.interface_type == 2 && c.message.size() >= 12) out.push_back(bytes::get_le32(c.message, 8));
    }
    return out;
}
// The POS field or PCI word pair of a host-order command.
std::uint32_t pos_field(const sim::DspCommand& c, std::size_t n) { return bytes::get_le32(c.message, 8 + 4 * n); }
// Joins two neighbouring words, high half first, which is how the checksum and start commands
// carry an address: 0x0900 and 0x1800 give 0x09001800. The zero fill has its address the other way
// round and is compared word by word instead.
std::uint32_t pci_pair(const sim::DspCommand& c, std::size_t n) {
    return (static_cast<std::uint32_t>(c.words[n]) << 16) | c.words[n + 1];
}
// The byte count is the third word on PCI, and on POS field 2, at bytes 16 to 19 of the message.
std::vector<std::uint32_t> chunk_sizes(const std::vector<sim::DspCommand>& log) {
    std::vector<std::uint32_t> out;
    for (const auto& c : log) {
        if (c.interface_type == 1 && c.type == 0x05) out.push_back(c.words[2]);
        if (c.interface_type == 2 && pos_field(c, 0) == vapi::kPosDownload) out.push_back(pos_field(c, 2));
    }
    return out;
}

class HostOrderBoot : public test::VapiBoard {
protected:
    // Table and host-order adapters are switched on together, before the board's SetUp. TearDown
    // takes them out once the board is down.
    HostOrderBoot() { test::install_boot_devices(true); }
    void SetUp() override {
        VapiBoard::SetUp();
        for (const std::uint32_t d : {test::kBootPci, test::kBootPos}) {
            ASSERT_EQ(VAPI_OpenDevice(d, nullptr), 0) << d;
            ASSERT_EQ(DMGR_GetDevice(d)->state, vapi::kDeviceNotBooted);
        }
        emu.clear_commands();
    }
    void TearDown() override {
        VapiBoard::TearDown();
        test::install_boot_devices(false);
    }
    static int boot(std::uint32_t device, const std::vector<std::uint8_t>& img) {
        return VAPI_BootDevice(device, img.data(), static_cast<std::uint32_t>(img.size()), nullptr);
    }
    // Code, data, a zero-initialised area, a CHECKSUM entry naming its address, a section.
    static std::vector<std::uint8_t> image() {
        test::AifSpec s;
        s.base = kRegion1;
        s.entry = 0x40;
        s.zero_init = 64;
        s.code = test::pattern(1200, 1);
        s.data = test::pattern(300, 2);
        // The payload is an address stored low byte first, 0x09001800. It differs from the entry's
        // own load address, 0x09001000, so a mix-up of the two would show.
        s.fat.push_back({kRegion1 + 0x1000, {0x00, 0x18, 0x00, 0x09}, "CHECKSUM"});
        s.fat.push_back({kRegion1 + 0x1100, test::pattern(100, 3)});
        return test::build_aif(s);
    }
};

TEST_F(HostOrderBoot, EachInterfaceLoadsTheImageInItsOwnStepsAndComesUp) {
    struct Case {
        const char* name;
        std::uint32_t device;
        std::vector<std::uint32_t> steps;
        std::vector<std::uint32_t> chunks;
    };
    // PCI: five set-up codes, then a fill (0x08) and a load for code and for data, the two entries
    // loaded without a fill, checksum 0x10 and start 0x06. POS: set-up 1 to 3, six loads (9), the
    // fill (8), checksum (7) and start (6). 1200 code bytes make one PCI chunk but 500 + 500 + 200
    // on POS.
    const Case cases[] = {
        {"PCI: second memory controller set, each section zero-filled first, no run answer", test::kBootPci,
         {0x0C, 0x15, 0x0D, 0x0E, 0x0F, 0x08, 0x05, 0x08, 0x05, 0x05, 0x05, 0x10, 0x06},
         {1200, 300, 4, 100}},
        {"POS: its own set-up, 500-byte chunks, the zero-initialised area filled", test::kBootPos,
         {1, 2, 3, 9, 9, 9, 9, 9, 9, 8, 7, 6},
         {500, 500, 200, 300, 4, 100}},
    };
    const std::vector<std::uint8_t> img = image();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu.clear_commands();
        // Made non-zero first, or the POS check for 64 zero bytes could pass without a fill. The
        // area starts 1500 bytes in, after 1200 of code and 300 of data.
        emu.write_memory(kRegion1 + 1500, std::vector<std::uint8_t>(64, 0xEE));  // the zero-initialised area
        ASSERT_EQ(boot(c.device, img), 0);
        EXPECT_EQ(DMGR_GetDevice(c.device)->state, vapi::kDeviceUp);
        const auto log = emu.commands();
        EXPECT_EQ(host_steps(log), c.steps);
        EXPECT_EQ(chunk_sizes(log), c.chunks);
        EXPECT_EQ(emu.read_memory(kRegion1, 1200), test::pattern(1200, 1));
        EXPECT_EQ(emu.read_memory(kRegion1 + 1200, 300), test::pattern(300, 2));
        EXPECT_EQ(emu.read_memory(kRegion1 + 0x1100, 100), test::pattern(100, 3));
        EXPECT_TRUE(emu.program_started());
        if (c.device == test::kBootPci) {
            EXPECT_EQ(log[5].words, (std::vector<std::uint16_t>{0x0000, 0x0900, 600}));  // (1200 + 1) / 2 words
            // Low half of the address first: 1200 and 0x0900 stand for 0x090004B0, where the data
            // follows the code. Its 300 bytes are 150 words.
            EXPECT_EQ(log[7].words, (std::vector<std::uint16_t>{1200, 0x0900, 150}));
            EXPECT_EQ(pci_pair(log[11], 0), 0x09001800u);  // the CHECKSUM entry's address
            // The start address is the image base plus the header's entry offset, 0x40.
            EXPECT_EQ(pci_pair(log[12], 0), kRegion1 + 0x40);
        } else {
            EXPECT_EQ(pos_field(log[0], 1), test::kBootPhyId);
            EXPECT_EQ(log[9].message.size(), 24u);
            EXPECT_EQ(pos_field(log[9], 1), kRegion1 + 1500);  // after code and data
            EXPECT_EQ(pos_field(log[9], 2), 64u);
            EXPECT_EQ(pos_field(log[10], 1), 0x09001800u);
            EXPECT_EQ(pos_field(log[11], 1), kRegion1 + 0x40);
            EXPECT_EQ(emu.read_memory(kRegion1 + 1500, 64), std::vector<std::uint8_t>(64, 0));
            EXPECT_EQ(emu.assigned_phy_id(), test::kBootPhyId);
        }
        // There is no MAC step here, and a boot of a device that is up gives kStatusDeviceState,
        // where the DSP interface gives -68039.
        EXPECT_EQ(boot(c.device, img), vapi::kStatusDeviceState);
    }
}

TEST_F(HostOrderBoot, PciSendsSectionsInMessagesOfUpTo65520Bytes) {
    test::AifSpec s;
    s.base = kRegion1;
    s.code = test::pattern(70000, 4);
    const std::vector<std::uint8_t> img = test::build_aif(s);
    ASSERT_EQ(boot(test::kBootPci, img), 0);
    // A chunk's size travels in one 16-bit word, which could not hold 70000; 65520 + 4480 makes up
    // the section.
    EXPECT_EQ(chunk_sizes(emu.commands()), (std::vector<std::uint32_t>{65520, 4480}));
    EXPECT_EQ(emu.read_memory(kRegion1, 70000), test::pattern(70000, 4));
}

TEST_F(HostOrderBoot, FailedStepsEndWithTheirCodesAndLeaveTheDeviceToBootAgain) {
    struct Case {
        const char* name;
        std::uint32_t device;
        // A std::function, as some cases capture the refused behaviour declared below and a plain
        // function pointer could not.
        std::function<void(sim::DspEmulator&)> arrange;
        int want;
    };
    const sim::DspBehaviour refused{.status = 1};
    const Case cases[] = {
        {"PCI checksum result whose first word is 0", test::kBootPci,
         [](sim::DspEmulator& e) { e.set_checksum_result(std::array<std::uint16_t, 2>{0, 1}); }, -68038},
        {"PCI checksum refused", test::kBootPci, [&](sim::DspEmulator& e) { e.set_boot_behaviour(0x10, refused); },
         -68038},
        {"PCI zero fill refused", test::kBootPci, [&](sim::DspEmulator& e) { e.set_boot_behaviour(0x08, refused); },
         vapi::kStatusUnexpectedResponse},
        {"PCI ready report with an error", test::kBootPci,
         [](sim::DspEmulator& e) { e.set_supervisor_ready(0x0002); }, -68036},
        {"POS PHY id refused", test::kBootPos, [&](sim::DspEmulator& e) { e.set_pos_behaviour(1, refused); }, -68041},
        {"POS checksum refused", test::kBootPos, [&](sim::DspEmulator& e) { e.set_pos_behaviour(7, refused); },
         -68038},
        {"POS program start refused", test::kBootPos, [&](sim::DspEmulator& e) { e.set_pos_behaviour(6, refused); },
         -68035},
    };
    const std::vector<std::uint8_t> img = image();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(emu);
        EXPECT_EQ(boot(c.device, img), c.want);
        EXPECT_EQ(DMGR_GetDevice(c.device)->state, vapi::kDeviceNotBooted);
        // Each case undoes its set-up before the next. The checksum result and the ready report
        // are set through calls of their own, so they are put back separately.
        emu.clear_behaviours();
        emu.set_checksum_result(std::nullopt);
        emu.set_supervisor_ready(0xFFFF);
    }
    EXPECT_EQ(boot(test::kBootPos, img), 0);  // state 0 is where a boot starts
}

TEST_F(HostOrderBoot, TheLoadStateIsTraced) {
    UT_SetDebugLevel(0, 1);
    test::LogCapture capture;
    const std::vector<std::uint8_t> img = image();
    const int rc = boot(test::kBootPci, img);
    // Done before rc is tested, because a failed ASSERT leaves the test at once and would keep the
    // changed level for the tests after it.
    UT_SetDebugLevel(0, 7);
    ASSERT_EQ(rc, 0);
    std::string all;
    for (const std::string& t : capture.take()) all += t;
    // An entry's payload starts 44 bytes after the entry itself, which the two offsets in the list
    // below rely on.
    const std::size_t first_fat = test::fat_offset(img, 0);
    // The elements must share one type for the braced list to work in a range-for, hence
    // std::string around the plain literals. Code starts at 128, after the header, and data at 128
    // + 1200.
    for (const std::string& want : {
             "uiImageEnd = " + std::to_string(img.size()) + "\r\n",
             std::string("iCodeBytesToLoad = 1200\r\n"),
             "uiCodeLoadAddr = " + std::to_string(kRegion1) + "\r\n",
             std::string("uiCodeImageOffset = 128\r\n"),
             std::string("iDataBytesToLoad = 300\r\n"),
             "uiDataImageOffset = " + std::to_string(128 + 1200) + "\r\n",
             std::string("Check Sum Address = 9001800 , Actual = 9001000 size = 4\r\n"),
             std::string("iFatBytesToLoad = 4\r\n"),
             "uiFatImageOffset = " + std::to_string(first_fat + 44) + "\r\n",
             "uiFatOffset = " + std::to_string(first_fat) + "\r\n",
             std::string("iFatBytesToLoad = 100\r\n"),
         })
        EXPECT_NE(all.find(want), std::string::npos) << want;
}

TEST_F(HostOrderBoot, DumpSetsUpTheRomInEachInterfacesStepsAndReadsInAddressOrder) {
    struct Case {
        const char* name;
        std::uint32_t device;
        std::vector<std::uint32_t> steps;
    };
    // The set-up is the one a boot uses on the same interface; the reads are 0x04 on PCI and 10 on
    // POS.
    const Case cases[] = {
        {"PCI", test::kBootPci, {0x0C, 0x15, 0x0D, 0x0E, 0x0F, 0x04, 0x04}},
        {"POS", test::kBootPos, {1, 2, 3, 10, 10}},
    };
    const std::vector<std::uint8_t> memory = test::pattern(kRegion1Size, 5);
    emu.write_memory(kRegion1, memory);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu.clear_commands();
        // 600 bytes of room: two reads of 256, then less than a chunk is left.
        std::vector<std::uint8_t> buf(600);
        std::uint32_t got = 0;
        std::uint8_t last = 7;
        ASSERT_EQ(VAPI_GetCoreDump(c.device, 1, buf.data(), 600, &got, 0, &last), 0);
        // Two reads of 256 leave 88 bytes of room, less than a chunk, so the call ends there with
        // last at 0.
        EXPECT_EQ(got, 512u);
        EXPECT_EQ(last, 0);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, memory.begin()));
        EXPECT_EQ(host_steps(emu.commands()), c.steps);
        EXPECT_EQ(DMGR_GetDevice(c.device)->state, vapi::kDeviceDumpReady);
        // The last bytes: an odd rest read as 2, then 1.
        ASSERT_EQ(VAPI_GetCoreDump(c.device, 1, buf.data(), 600, &got, kRegion1Size - 3, &last), 0);
        EXPECT_EQ(got, 3u);
        EXPECT_EQ(last, 1);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 3, memory.end() - 3));
    }
}

TEST_F(HostOrderBoot, ADumpSetUpThatIsNotAnsweredLeavesTheDeviceUnbooted) {
    emu.set_pos_behaviour(vapi::kPosSetSdram, {.status = 1});
    std::vector<std::uint8_t> buf(16);
    std::uint32_t got = 0;
    std::uint8_t last = 0;
    EXPECT_EQ(VAPI_GetCoreDump(test::kBootPos, 1, buf.data(), 16, &got, 0, &last),
              vapi::kStatusUnexpectedResponse);
    EXPECT_EQ(DMGR_GetDevice(test::kBootPos)->state, vapi::kDeviceNotBooted);
    // Nothing follows the set-up: no read (10) is sent after a refusal, and the device does not
    // reach the dump-ready state.
    EXPECT_EQ(host_steps(emu.commands()), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(AifHeader, AByteSwappedHeaderConvertsBackToTheImage) {
    test::AifSpec s;
    s.base = 0x09000000;
    s.entry = 0x1C;
    s.zero_init = 0x30;
    s.code = test::pattern(8, 1);
    s.data = test::pattern(4, 2);
    s.fat.push_back({0x09000100, test::pattern(4, 3)});
    const std::vector<std::uint8_t> img = test::build_aif(s);
    // As a big-endian host would find the header words: each one's bytes reversed.
    std::vector<std::uint8_t> swapped = img;
    // Read little-endian and written big-endian, each word comes out reversed whatever the byte
    // order of the machine that runs the test.
    for (std::size_t i = 0; i < vapi::kAifConvertedWords; ++i) bytes::put_be32(swapped, 4 * i, bytes::get_le32(img, 4 * i));
    // Makes sure there is something to convert back; otherwise the comparison below would pass
    // with a swap that does nothing.
    ASSERT_NE(swapped, img);
    vapi::swap_aif_header(swapped);
    EXPECT_EQ(swapped, img);  // the 17 words and nothing past them
    const auto h = vapi::read_aif_header(swapped);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->image_base, 0x09000000u);
    EXPECT_EQ(h->entry_offset, 0x1Cu);
    EXPECT_EQ(h->read_only_size, 8u);
    EXPECT_EQ(h->read_write_size, 4u);
    EXPECT_EQ(h->zero_init_size, 0x30u);
    // The first entry comes after the 128-byte header, 8 code bytes and 4 data bytes, at 140.
    EXPECT_EQ(h->first_fat, 128u + 12u);
    // This host is little-endian: the library's copy is left as it is.
    std::vector<std::uint8_t> copy = img;
    VCORE_ProcessAifHeader(copy.data(), copy.size());
    EXPECT_EQ(copy, img);
}

}  // namespace
