// The board's voice path end to end: vmboard in its namespace, the call server in-process in
// the peer namespace (it registers the board, keeps it alive and sends the voice commands),
// and the DSP emulator in-process behind the board's DSP socket, whose playout model paces the
// feeders, keeps what each channel played and streams a caller's speech while a channel records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "callserver/call_server.h"
#include "dsp/dsp_emulator.h"
#include "platform/bytes.h"
#include "platform/dsp_socket.h"
#include "platform/root.h"
#include "sys/g711.h"
#include "system/board_fixture.h"

namespace {

using namespace std::chrono_literals;
using system_test::BoardFixture;
using Bytes = std::vector<std::uint8_t>;

// Drives a running board from both of its ends and checks that the audio arrives unchanged.
// CallServerPeer answers the board on a thread of its own and files the channel events, while
// tests send commands through it; the DSP emulator takes what the board plays and supplies what it
// records. VoicePath starts both before the board, so a test first places its files and free-space
// figures, then registers the board and connects channels. Playing is checked against the
// emulator's record, recording against the file on the board's drive.
constexpr std::uint32_t kFirstCallId = 0x10000000;

// 13 is odd, so the bytes pass through all 256 values before they repeat. A lost, doubled or
// shifted frame of 160 bytes therefore changes the comparison, and different seeds tell the files
// apart.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

// The call server of the test: answers the registration and the polls, keeps every event.
class CallServerPeer {
public:
    explicit CallServerPeer(const std::string& netns) : cs_(config(netns)) {}
    ~CallServerPeer() { stop(); }
    // The thread starts only after the server did, since run begins by asking it for messages.
    bool start() {
        if (!cs_.start()) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    // Joins the thread before stopping the server that the thread uses. It runs twice in a normal
    // test, from TearDown and from the destructor; joinable makes the second join a no-op.
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        cs_.stop();
    }
    // A channel is addressed by its call id, counted from the first: channel 2 is 0x10000002.
    void send(int channel, std::uint8_t code, const Bytes& payload) {
        cs_.send_command(sim::zolan_msg(kFirstCallId + static_cast<std::uint32_t>(channel), code, payload));
    }
    bool registered(std::chrono::milliseconds deadline) {
        return wait(
            [this] {
                std::lock_guard<std::mutex> hold(mu_);
                return registered_;
            },
            deadline);
    }
    // The events of a channel so far, in arrival order: code and payload.
    std::vector<std::pair<int, Bytes>> events(int channel) {
        // Returns a copy made under the lock, so the caller can compare it while the thread goes
        // on adding events. A channel without events gives an empty list.
        std::lock_guard<std::mutex> hold(mu_);
        return events_[channel];
    }
    bool wait_events(int channel, std::size_t n, std::chrono::milliseconds deadline) {
        return wait([&] { return events(channel).size() >= n; }, deadline);
    }

private:
    static sim::CallServerConfig config(const std::string& netns) {
        sim::CallServerConfig c;
        c.netns = netns;
        c.mgmt_addr = 0;
        return c;
    }
    // Checks cond about every 5 ms and calls it without holding mu_. The conditions take the lock
    // themselves, so calling this with mu_ held would deadlock.
    template <typename F>
    bool wait(F cond, std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    void run() {
        // Both live as long as the thread: received returns the messages from the beginning on
        // each pass, shown marks how far they were handled, and seen holds the sequence numbers
        // that recognise a repeated one.
        std::set<std::uint16_t> seen;
        std::size_t shown = 0;
        while (!done_) {
            const auto all = cs_.received();
            for (; shown < all.size(); ++shown) {
                const auto ev = sim::board_event(all[shown]);
                // A retransmission is one event.
                if (!ev || !seen.insert(all[shown].header().seq).second) continue;
                // The answer goes out before the flag is set, so a test that waits for registered
                // sends its commands after the registration answer and command 33.
                if (ev->code == 31) {
                    cs_.send_command(sim::registration_answer(ev->payload, kFirstCallId, cs_.config().own_addr));
                    cs_.send_command(sim::zolan_msg(0xAABBCCDD, 33, {}));
                    std::lock_guard<std::mutex> hold(mu_);
                    registered_ = true;
                } else if (ev->code == 29 && !ev->payload.empty() && ev->payload[0] == 0xAA) {
                    // The board's poll is answered with the same byte under the same call id. This
                    // keeps the board from restarting on a lost keep-alive during a long test.
                    const std::uint8_t aa = 0xAA;
                    cs_.send_command(sim::zolan_msg(ev->call_id, 29, std::span<const std::uint8_t>(&aa, 1)));
                } else if (ev->code != 0 && ev->code != 1 && ev->code != 33 && ev->code != 40 &&
                           ev->call_id >= kFirstCallId && ev->call_id < kFirstCallId + 8) {
                    // The channels' events (the status, the prompt versions, and the greeting
                    // presence and memory status that answer command 33 go on channel 0 too).
                    std::lock_guard<std::mutex> hold(mu_);
                    // The call id becomes the channel number again: 0x10000003 is filed under 3.
                    // Ids outside the eight channels do not get here.
                    events_[static_cast<int>(ev->call_id - kFirstCallId)].emplace_back(ev->code, ev->payload);
                }
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    sim::CallServer cs_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    bool registered_ = false;                                      // guarded by mu_
    std::map<int, std::vector<std::pair<int, Bytes>>> events_;  // guarded by mu_
};

// Owns the two emulated neighbours and the board process. The call server and the DSP emulator run
// inside the test process, so tests can ask them directly what they have seen.
class VoicePath : public BoardFixture {
protected:
    void SetUp() override {
        BoardFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to look for it
        // and stop as well.
        if (IsSkipped()) return;
        // The emulator runs in this process, which therefore needs the board's root too, before it
        // asks for the socket path.
        platform::set_root(root());
        // Kept as the base for set_free_kb, so that a second call replaces the figures of the
        // first instead of adding to them.
        conf_base_ = read(root() / "sim/board.conf");
        emu_ = std::make_unique<sim::DspEmulator>(platform::dsp_socket_path());
        std::string error;
        ASSERT_TRUE(emu_->start(&error)) << error;
        cs_ = std::make_unique<CallServerPeer>(peer_netns());
        ASSERT_TRUE(cs_->start());
    }
    // Each part is checked first because SetUp may have ended early. The board is stopped before
    // the emulator, so its DSP does not vanish while it still runs.
    void TearDown() override {
        if (cs_) cs_->stop();
        if (board_.pid > 0) stop(board_);
        if (emu_) emu_->stop();
        BoardFixture::TearDown();
    }
    static Bytes read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void put(const std::string& board_path, const Bytes& b) {
        // The leading slash has to go: joining a path with an absolute one drops the left side,
        // and the file would land on the host's own /mnt instead of under the root.
        const auto host = root() / board_path.substr(1);
        std::filesystem::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                    static_cast<std::streamsize>(b.size()));
    }
    // Free space per drive, written whole and renamed into place: the board reads it meanwhile.
    void set_free_kb(std::map<std::string, std::uint64_t> kb) {
        const auto path = root() / "sim/board.conf";
        {
            // The inner block closes the stream, and so writes out its buffer, before the rename
            // makes the file visible to the board.
            std::ofstream out(path.string() + ".new", std::ios::trunc);
            out.write(reinterpret_cast<const char*>(conf_base_.data()), static_cast<std::streamsize>(conf_base_.size()));
            // The line break comes first in case the base file does not end with one.
            for (const auto& [dir, n] : kb) out << "\nfree_kb:" << dir << " = " << n;
            out << "\n";
        }
        std::filesystem::rename(path.string() + ".new", path);
    }
    void start_registered_board() {
        board_ = start_board();
        ASSERT_TRUE(cs_->registered(30s)) << output_of(board_);
    }
    // Connects a board channel; the DSP channel the emulator made for it.
    std::uint16_t connect(int channel) {
        // The new DSP channel is found by comparing with this earlier set, so it must be taken
        // before the command goes out. Channels have to be connected one after the other: with two
        // at once, their numbers could not be told apart.
        const auto before = emu_->allocated_channels();
        cs_->send(channel, 66, {});
        std::uint16_t made = 0xFFFF;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (made == 0xFFFF && std::chrono::steady_clock::now() < end) {
            for (auto c : emu_->allocated_channels())
                if (!before.count(c)) made = c;
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_NE(made, 0xFFFF) << output_of(board_);
        // The voice enable closes the connect.
        EXPECT_TRUE(wait_command(made, 0x8000)) << output_of(board_);
        return made;
    }
    // Searches all commands the emulator has kept, not just new ones, so a matching command from
    // before the call satisfies it at once.
    bool wait_command(std::uint16_t dsp_channel, std::uint16_t fc, std::chrono::milliseconds deadline = 10s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& c : emu_->commands())
                if (c.channel_id == dsp_channel && c.function_code == fc) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Waits for exactly this size, not for at least it, so a file that grows past it between two
    // looks is missed. A file that does not exist yet gives an error and the largest possible
    // value, which simply does not match.
    bool wait_size(const std::filesystem::path& p, std::uintmax_t size, std::chrono::milliseconds deadline = 20s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        std::error_code ec;
        while (std::chrono::steady_clock::now() < end) {
            if (std::filesystem::file_size(p, ec) == size) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    Bytes conf_base_;
    std::unique_ptr<sim::DspEmulator> emu_;
    std::unique_ptr<CallServerPeer> cs_;
    system_test::Child board_;
};

using Event = std::pair<int, Bytes>;

TEST_F(VoicePath, PromptAndGreetingListPlayAsStoredThenPlayEnded) {
    // A 1,000-byte A-law prompt (the board starts with the mu-law nation, so it goes out
    // converted, its fill the start-up silence byte 0xD5 unconverted), and a greeting in
    // languages 1 and 3.
    const Bytes prompt = pattern(1000, 1), lang1 = pattern(700, 2), lang3 = pattern(333, 3);
    put("/mnt/nand1/msg/1/5.ppt", prompt);
    put("/mnt/nand1/stg/1_72.sys", lang1);
    // Language 2 is there to be passed over: its bytes must not turn up in what channel 1 played.
    put("/mnt/nand1/stg/2_72.sys", pattern(100, 4));
    put("/mnt/nand1/stg/3_72.sys", lang3);
    start_registered_board();
    const std::uint16_t d0 = connect(0), d1 = connect(1);

    cs_->send(0, 163, {17, 0, 5, 1});
    // 0x85 has bits 0 and 2 set below its top bit, which fits the languages 1 and 3 expected here.
    // The events that follow repeat the first three bytes of the command.
    cs_->send(1, 163, {0, 0, 72, 0x85});
    ASSERT_TRUE(cs_->wait_events(0, 1, 30s)) << output_of(board_);
    ASSERT_TRUE(cs_->wait_events(1, 1, 30s)) << output_of(board_);
    EXPECT_EQ(cs_->events(0), (std::vector<Event>{{164, {17, 0, 5}}}));
    EXPECT_EQ(cs_->events(1), (std::vector<Event>{{164, {0, 0, 72}}}));

    Bytes want0 = prompt;
    for (auto& b : want0) b = static_cast<std::uint8_t>(ConvertAtoUlaw(b));
    // 1,000 bytes need seven frames of 160, so 120 bytes of fill complete the 1,120. The fill is
    // added after the conversion loop because it goes out unconverted.
    want0.resize(7 * 160, 0xD5);
    EXPECT_EQ(emu_->played(d0), want0);
    Bytes want1 = lang1;
    // Each file is filled to whole frames by itself before the next begins: 700 bytes become 800
    // and 333 become 480, so the fill also appears between the two languages.
    want1.resize(5 * 160, 0xD5);
    Bytes l3 = lang3;
    l3.resize(3 * 160, 0xD5);
    want1.insert(want1.end(), l3.begin(), l3.end());
    EXPECT_EQ(emu_->played(d1), want1);
}

// The message header the board writes for the record command's elements, laid out by hand.
Bytes expected_header() {
    Bytes h(132, 0);
    std::memcpy(&h[0], "201", 3);
    // The packed digits of the element are 1A 2B 00 00, where A stands for 0 and B for the star;
    // the header holds these four bytes in reverse order.
    h[6] = 0x00; h[7] = 0x00; h[8] = 0x2B; h[9] = 0x1A;  // 102* packed, little-endian
    std::memcpy(&h[10], "7", 1);
    h[16] = 0x00; h[17] = 0x00; h[18] = 0x00; h[19] = 0x70;
    std::memcpy(&h[20], "Alice", 5);
    std::memcpy(&h[44], "empty", 5);
    for (int i = 84; i < 124; ++i) h[i] = 0xFF;
    // The data of elements 11, 12 and 16 one after the other, 4 + 3 + 1 bytes, which fill the
    // header to its 132 bytes.
    const std::uint8_t tail[8] = {27, 12, 26, 0, 1, 35, 5, 0x01};
    std::memcpy(&h[124], tail, 8);
    return h;
}

// Each element is a number, a length and that many bytes: 3, 5 is followed by the five letters of
// the name. The first two data bytes of elements 1 and 2 are a number, high byte first, so 0x00C9
// is 201.
const Bytes kRecordElements = {1, 6, 0x00, 0xC9, 0x1A, 0x2B, 0x00, 0x00,  // callee 201, 102*
                               2, 6, 0x00, 0x07, 0x70, 0x00, 0x00, 0x00,  // caller 7
                               3, 5, 'A', 'l', 'i', 'c', 'e',
                               11, 4, 27, 12, 26, 0,
                               12, 3, 1, 35, 5,
                               16, 1, 0x01};

TEST_F(VoicePath, RecordedMessageIsHeaderThenSpeechWithItsTailAfterDisconnect) {
    // The third drive has by far the most free space, and the file is expected there.
    set_free_kb({{"/mnt/nand21", 900000}, {"/mnt/nand22", 100}, {"/mnt/nand31", 1500000}, {"/mnt/nand32", 100}});
    const Bytes speech = pattern(13 * 160, 9);
    // The source is set for all eight DSP channels because the test learns only from connect which
    // one its board channel got. 13 frames are 2,080 bytes, 32 more than a block.
    for (std::uint16_t ch = 0; ch < 8; ++ch) emu_->set_record_source(ch, speech, 160);
    start_registered_board();
    const std::uint16_t d2 = connect(2);

    Bytes cmd = {1, 0, 42};
    cmd.insert(cmd.end(), kRecordElements.begin(), kRecordElements.end());
    cs_->send(2, 161, cmd);
    const auto file = root() / "mnt/nand31/42.usr";
    // The 13th frame completes the first 2,048-byte block; its last 32 bytes wait in the buffer.
    ASSERT_TRUE(emu_->wait_for_record_frames(d2, 13, 20s)) << output_of(board_);
    ASSERT_TRUE(wait_size(file, 132 + 2048)) << output_of(board_);
    // Command 67 disconnects the channel, and the 32 bytes still in the buffer must then reach the
    // file: 132 + 2,080 = 2,212 bytes.
    cs_->send(2, 67, {});
    ASSERT_TRUE(wait_size(file, 132 + 13 * 160)) << output_of(board_);
    const Bytes b = read(file);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 132), expected_header());
    EXPECT_EQ(Bytes(b.begin() + 132, b.end()), speech);
    EXPECT_TRUE(cs_->events(2).empty());  // a disconnect reports nothing
}

TEST_F(VoicePath, AFullDriveStopsTheRecordingWithMemoryStatusThenRecordEnded) {
    set_free_kb({{"/mnt/nand21", 3000000}, {"/mnt/nand22", 100}, {"/mnt/nand31", 100}, {"/mnt/nand32", 100}});
    // The final comparison takes as many bytes of speech as the file holds, so speech has to be
    // longer than anything recorded before the stop.
    const Bytes speech = pattern(400 * 160, 5);
    for (std::uint16_t ch = 0; ch < 8; ++ch) emu_->set_record_source(ch, speech, 160);
    start_registered_board();
    const std::uint16_t d3 = connect(3);
    cs_->send(3, 161, {1, 0, 9});
    const auto file = root() / "mnt/nand21/9.usr";
    // The first block has to be on the drive before the space shrinks; otherwise the drive could
    // be refused at the start instead of filling up during the recording.
    ASSERT_TRUE(wait_size(file, 132 + 2048)) << output_of(board_);
    set_free_kb({{"/mnt/nand21", 2048}, {"/mnt/nand22", 100}, {"/mnt/nand31", 100}, {"/mnt/nand32", 100}});
    ASSERT_TRUE(cs_->wait_events(3, 2, 20s)) << output_of(board_);
    // The order is part of the check: memory status 167 first, then 162 for the ended recording,
    // both led by the three bytes that began the command.
    EXPECT_EQ(cs_->events(3), (std::vector<Event>{{167, {1, 0, 9, 3}}, {162, {1, 0, 9}}}));
    EXPECT_TRUE(wait_journal({"statfs_override", "/mnt/nand21", "2048"}));
    // What was collected before the stop is in the file: whole frames after the header.
    const Bytes b = read(file);
    ASSERT_GT(b.size(), 132u);
    // A block of 2,048 bytes is twelve frames and 128 bytes, so blocks alone would rarely end on a
    // frame. A size in whole frames shows that the rest of the buffer was written too.
    EXPECT_EQ((b.size() - 132) % 160, 0u);
    EXPECT_EQ(Bytes(b.begin() + 132, b.end()), Bytes(speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(b.size() - 132)));
    (void)d3;
}

TEST_F(VoicePath, MemoryAlarmEndsThePlaysAndTheRecordingGoesOn) {
    for (int n = 1; n <= 3; ++n) put("/mnt/nand1/stg/1_" + std::to_string(n) + ".sys", pattern(800, static_cast<std::uint8_t>(n)));
    const Bytes speech = pattern(1500 * 160, 7);
    for (std::uint16_t ch = 0; ch < 8; ++ch) emu_->set_record_source(ch, speech, 160);
    start_registered_board();
    std::uint16_t dsp[4];
    for (int ch = 0; ch < 4; ++ch) dsp[ch] = connect(ch);
    for (int ch = 0; ch < 3; ++ch) cs_->send(ch, 167, {0, 0, static_cast<std::uint8_t>(ch + 1), 1});  // music on hold
    cs_->send(3, 161, {1, 0, 77});
    // 1,600 bytes are twice the 800-byte file, so each channel has started its music again from
    // the beginning. The alarm thus meets plays that would not have ended by themselves.
    for (int ch = 0; ch < 3; ++ch) ASSERT_TRUE(emu_->wait_for_played(dsp[ch], 1600, 20s)) << ch << output_of(board_);
    const auto file = root() / "mnt/nand21/77.usr";
    ASSERT_TRUE(emu_->wait_for_record_frames(dsp[3], 20, 20s));

    // The alarm is raised on one DSP channel, yet the plays on all three channels must end, each
    // with its own event and within a second.
    ASSERT_TRUE(emu_->send_memory_alarm(dsp[0]));
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_TRUE(cs_->wait_events(ch, 1, 1s)) << ch;
        EXPECT_EQ(cs_->events(ch), (std::vector<Event>{{164, {0, 0, static_cast<std::uint8_t>(ch + 1)}}})) << ch;
    }
    // The recording channel keeps recording.
    const auto frames = emu_->record_frames_sent(dsp[3]);
    ASSERT_TRUE(emu_->wait_for_record_frames(dsp[3], frames + 20, 20s));
    std::error_code ec;
    const auto size_then = std::filesystem::file_size(file, ec);
    // The file grows by whole blocks while recording, so the exact size one block further on is
    // reached and stays long enough to be seen.
    ASSERT_TRUE(wait_size(file, size_then + 2048));
    EXPECT_TRUE(cs_->events(3).empty());
}

}  // namespace
