#include "dsp/dsp_emulator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/dsp_socket.h"
#include "platform/host_realtime.h"
#include "platform/temp_board_root.h"
#include "sys/wav_header.h"
#include "vapi/dsp_peer.h"
#include "vapi/host_order_frame.h"

namespace {

std::vector<std::uint8_t> wav_header(std::uint32_t data_length, bool mu_law) {
    std::vector<std::uint8_t> h(kVoiceWavHeaderSize);
    make_g711_wav_header(h, data_length, mu_law);
    return h;
}

using namespace std::chrono_literals;

// The board's side of the socket, through the platform's calls.
class Board {
public:
    Board() : fd_(platform::dsp_socket(27, SOCK_RAW, 0x9B88)) {}
    ~Board() {
        if (fd_ >= 0) platform::dsp_close(fd_);
    }
    int fd() const { return fd_; }
    bool send(std::uint16_t channel, const std::vector<std::vector<std::uint8_t>>& cmds) {
        auto addr = test::frame_address(1, channel, {0x02, 0, 0, 0, 0, 7});
        std::vector<std::vector<std::uint8_t>> bufs;
        std::vector<iovec> iov;
        for (const auto& c : cmds) {
            bufs.push_back(c);
            bufs.back().resize(platform::kDspBufferSize);
        }
        for (auto& b : bufs) iov.push_back({b.data(), b.size()});
        msghdr mh{};
        mh.msg_name = addr.data();
        mh.msg_namelen = 24;
        mh.msg_iov = iov.data();
        mh.msg_iovlen = iov.size();
        return platform::dsp_sendmsg(fd_, &mh, MSG_DONTWAIT) == static_cast<ssize_t>(cmds.size() * 1508);
    }
    // One record: its address, its buffers (count from the control word).
    bool receive(test::DspRecord* out, std::chrono::milliseconds timeout = 5s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        std::vector<std::uint8_t> bufs(11 * 1508);
        iovec iov[11];
        for (int i = 0; i < 11; ++i) iov[i] = {bufs.data() + i * 1508, 1508};
        std::uint32_t count = 0;
        msghdr mh{};
        mh.msg_name = out->address.data();
        mh.msg_namelen = 24;
        mh.msg_iov = iov;
        mh.msg_iovlen = 11;
        mh.msg_control = &count;
        if (platform::dsp_recvmsg(fd_, &mh, 0) <= 0) return false;
        out->buffers.clear();
        for (std::uint32_t i = 0; i < count; ++i)
            out->buffers.emplace_back(bufs.begin() + i * 1508, bufs.begin() + (i + 1) * 1508);
        return true;
    }

private:
    int fd_;
};

class Emulator : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(emu.start(&error)) << error;
    }
    testing_support::TempBoardRoot root;
    sim::DspEmulator emu{platform::dsp_socket_path()};
};

TEST_F(Emulator, AnswersEachCommandOfARecordInOneRecord) {
    Board board;
    ASSERT_GE(board.fd(), 0);
    ASSERT_TRUE(board.send(0xFFFF, {test::command_buffer(17, 12, 6, 0, 0x0010, {0, 2, 3}),
                                    test::command_buffer(0, 10, 2, 1, 0x9403, {0, 0, 0}),
                                    test::command_buffer(0, 10, 2, 5, 0x9402, {0, 0, 0}),
                                    test::command_buffer(0, 12, 6, 0, 0x0010, {0, 2, 4})}));
    test::DspRecord r;
    ASSERT_TRUE(board.receive(&r));
    ASSERT_EQ(r.buffers.size(), 3u);  // the indication gets no answer
    EXPECT_EQ(bytes::get_le16(r.address, 20), 1);
    EXPECT_EQ(bytes::get_le16(r.address, 22), 0xFFFF);
    EXPECT_EQ(std::vector<std::uint8_t>(r.address.begin() + 14, r.address.begin() + 20),
              std::vector<std::uint8_t>(sim::kDspMac.begin(), sim::kDspMac.end()));
    EXPECT_EQ(std::vector<std::uint8_t>(r.address.begin() + 8, r.address.begin() + 14),
              (std::vector<std::uint8_t>{0x02, 0, 0, 0, 0, 7}));
    struct Want { std::uint8_t index, type, cls; std::uint16_t fcode, channel; };
    const Want want[] = {{17, 2, 6, 0x0010, 0}, {0, 4, 2, 0x9403, 0}, {0, 2, 6, 0x0010, 1}};
    for (int i = 0; i < 3; ++i) {
        const auto& b = r.buffers[i];
        EXPECT_EQ(b[0], want[i].index) << i;
        EXPECT_EQ(b[2], want[i].cls) << i;
        EXPECT_EQ(b[3], want[i].type) << i;
        EXPECT_EQ(bytes::get_le16(b, 4), want[i].fcode) << i;
        EXPECT_EQ(bytes::get_le16(b, 10), 0) << i;  // status
        if (want[i].fcode == 0x0010) {
            EXPECT_EQ(bytes::get_le16(b, 12), want[i].channel) << i;
        }
    }
    EXPECT_EQ(emu.commands().size(), 4u);
    EXPECT_EQ(emu.allocated_channels().size(), 2u);
}

// Started again while the board runs, the emulator meets channels made before: they are in
// use, and a channel it destroyed is not taken back by a late command.
TEST_F(Emulator, AChannelAddressedButNeverMadeIsTakenAsInUse) {
    Board board;
    ASSERT_GE(board.fd(), 0);
    const auto created = [&]() -> int {
        if (!board.send(0xFFFF, {test::command_buffer(1, 12, 6, 0, 0x0010, {0, 2, 0})})) return -1;
        test::DspRecord r;
        if (!board.receive(&r) || r.buffers.empty() || bytes::get_le16(r.buffers[0], 10) != 0) return -1;
        return bytes::get_le16(r.buffers[0], 12);
    };
    const auto destroyed = [&](std::uint16_t channel) -> int {
        if (!board.send(0xFFFF, {test::command_buffer(1, 12, 6, 0, 0x0011, {0, channel})})) return -1;
        test::DspRecord r;
        if (!board.receive(&r) || r.buffers.empty()) return -1;
        return bytes::get_le16(r.buffers[0], 10);
    };
    const auto speech = [&](std::uint16_t channel) {
        ASSERT_TRUE(board.send(channel, {test::command_buffer(0, 10, 2, 0, 0x9403, {0, 0, 0})}));
        test::DspRecord r;
        ASSERT_TRUE(board.receive(&r));
    };
    speech(0);
    EXPECT_EQ(emu.allocated_channels(), (std::set<std::uint16_t>{0}));
    EXPECT_EQ(created(), 1);
    EXPECT_EQ(destroyed(0), 0);
    speech(0);  // after its destroy: stays free
    EXPECT_EQ(created(), 0);
    EXPECT_EQ(emu.allocated_channels(), (std::set<std::uint16_t>{0, 1}));
}

TEST_F(Emulator, SwitchesPerFunctionCode) {
    Board board;
    sim::DspBehaviour fail;
    fail.status = 0x0005;
    fail.index = sim::DspBehaviour::Index::kStale;
    emu.set_behaviour(0x8001, fail);
    sim::DspBehaviour odd;
    odd.duplicate = true;
    odd.wrong_channel = true;
    odd.unknown_mac = true;
    emu.set_behaviour(0x8002, odd);
    sim::DspBehaviour silent;
    silent.no_answer = true;
    emu.set_behaviour(0x8003, silent);
    sim::DspBehaviour late;
    late.delay = 200ms;
    late.index = sim::DspBehaviour::Index::kZero;
    emu.set_behaviour(0x8004, late);

    test::DspRecord r;
    ASSERT_TRUE(board.send(3, {test::command_buffer(1, 10, 2, 0, 0x8001, {0, 0, 0})}));
    ASSERT_TRUE(board.receive(&r));
    EXPECT_EQ(r.buffers[0][0], 255);  // stale: the index before 1
    EXPECT_EQ(bytes::get_le16(r.buffers[0], 10), 5);

    ASSERT_TRUE(board.send(3, {test::command_buffer(2, 10, 2, 0, 0x8002, {0, 0, 0})}));
    for (int copy = 0; copy < 2; ++copy) {
        ASSERT_TRUE(board.receive(&r)) << copy;
        EXPECT_EQ(bytes::get_le16(r.address, 22), 4);
        EXPECT_EQ(r.address[14 + 1], sim::kUnknownMac[1]);
    }
    ASSERT_TRUE(board.send(3, {test::command_buffer(3, 10, 2, 0, 0x8003, {0, 0, 0})}));
    ASSERT_TRUE(board.send(3, {test::command_buffer(4, 10, 2, 0, 0x8004, {0, 0, 0})}));
    ASSERT_TRUE(board.receive(&r));
    EXPECT_EQ(bytes::get_le16(r.buffers[0], 4), 0x8004);  // 0x8003 was never answered
    EXPECT_EQ(r.buffers[0][0], 0);

    // Not reading: the board's queue is full, so its very next send fails; reading again,
    // the next send goes through and is answered.
    emu.set_reading(false);
    EXPECT_FALSE(board.send(3, {test::command_buffer(5, 10, 2, 0, 0x8005, {0, 0, 0})}));
    EXPECT_FALSE(board.receive(&r, 100ms));
    EXPECT_EQ(emu.commands().size(), 4u);
    emu.set_reading(true);
    ASSERT_TRUE(board.send(3, {test::command_buffer(6, 10, 2, 0, 0x8006, {0, 0, 0})}));
    ASSERT_TRUE(board.receive(&r));
    EXPECT_EQ(bytes::get_le16(r.buffers[0], 4), 0x8006);
    EXPECT_EQ(emu.commands().size(), 5u);
}

// The channel allocator: the lowest free channel, a stated one on request, a freed one made
// again, an unknown one refused; 400 channels and no more.
TEST_F(Emulator, AllocatesFreesAndStatesChannels) {
    Board board;
    test::DspRecord r;
    std::uint8_t index = 1;
    const auto create = [&](std::uint16_t* channel) {
        if (!board.send(0xFFFF, {test::command_buffer(index++, 12, 6, 0, 0x0010, {0, 2, 0})}) || !board.receive(&r))
            return std::uint16_t{0xFFFF};
        *channel = bytes::get_le16(r.buffers[0], 12);
        return bytes::get_le16(r.buffers[0], 10);
    };
    const auto destroy = [&](std::uint16_t channel) {
        if (!board.send(0xFFFF, {test::command_buffer(index++, 10, 6, 0, 0x0011, {0, channel})}) || !board.receive(&r))
            return std::uint16_t{0xFFFF};
        return bytes::get_le16(r.buffers[0], 10);
    };
    std::uint16_t ch = 0;
    ASSERT_EQ(create(&ch), 0);
    EXPECT_EQ(ch, 0);
    emu.state_next_channel(17);
    ASSERT_EQ(create(&ch), 0);
    EXPECT_EQ(ch, 17);
    ASSERT_EQ(create(&ch), 0);
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(destroy(0), 0);
    EXPECT_EQ(destroy(0), sim::kNoSuchChannel);
    ASSERT_EQ(create(&ch), 0);
    EXPECT_EQ(ch, 0);
    EXPECT_EQ(emu.allocated_channels(), (std::set<std::uint16_t>{0, 1, 17}));
    for (int i = 3; i < 400; ++i) ASSERT_EQ(create(&ch), 0) << i;
    EXPECT_EQ(emu.allocated_channels().size(), 400u);
    EXPECT_EQ(*emu.allocated_channels().rbegin(), 399);
    EXPECT_EQ(create(&ch), sim::kNoFreeChannel);
}

TEST_F(Emulator, AnInjectedStatusLandsOnOneBufferOfTheNextList) {
    Board board;
    test::DspRecord r;
    ASSERT_TRUE(board.send(3, {test::command_buffer(1, 10, 2, 0, 0x8002, {0, 0, 0})}));
    ASSERT_TRUE(board.receive(&r));  // the board is connected: an injection stays from here
    emu.inject_buffer_status(2, 3);
    ASSERT_TRUE(board.send(3, {test::command_buffer(1, 10, 2, 0, 0x8002, {0, 0, 0})}));
    ASSERT_TRUE(board.receive(&r));
    EXPECT_EQ(bytes::get_le16(r.buffers[0], 10), 0);  // a single command is not a list
    std::vector<std::vector<std::uint8_t>> list;
    for (std::uint16_t fc = 0x8001; fc <= 0x8008; ++fc) list.push_back(test::command_buffer(2, 10, 2, 0, fc, {0, 0, 0}));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(board.send(3, list));
        ASSERT_TRUE(board.receive(&r));
        ASSERT_EQ(r.buffers.size(), 8u);
        for (unsigned i = 0; i < 8; ++i)
            EXPECT_EQ(bytes::get_le16(r.buffers[i], 10), round == 0 && i == 2 ? 3 : 0) << round << " " << i;
    }
}

TEST_F(Emulator, AOneShotFailureLandsOnTheNamedAnswerOfItsCodeOnly) {
    Board board;
    test::DspRecord r;
    ASSERT_TRUE(board.send(3, {test::command_buffer(1, 10, 2, 0, 0x8002, {0, 0, 0})}));
    ASSERT_TRUE(board.receive(&r));  // the board is connected: a failure set stays from here
    emu.fail_once(0x8000, 1, 5);
    // Answers of 0x8000 in turn, with a command of another code between them.
    const std::pair<std::uint16_t, std::uint16_t> rounds[] = {{0x8000, 0}, {0x8001, 0}, {0x8000, 5}, {0x8000, 0}};
    for (const auto& [fc, status] : rounds) {
        ASSERT_TRUE(board.send(3, {test::command_buffer(1, 10, 2, 0, fc, {0, 0, 0})}));
        ASSERT_TRUE(board.receive(&r));
        EXPECT_EQ(bytes::get_le16(r.buffers[0], 10), status) << std::hex << fc;
    }
}

TEST_F(Emulator, ANewConnectionResetsTheDevice) {
    {
        Board board;
        ASSERT_TRUE(board.send(0xFFFF, {test::command_buffer(1, 12, 6, 0, 0x0010, {0, 2, 0})}));
        test::DspRecord r;
        ASSERT_TRUE(board.receive(&r));
        EXPECT_EQ(emu.allocated_channels().size(), 1u);
    }
    Board again;
    test::DspRecord r;
    ASSERT_TRUE(again.send(0xFFFF, {test::command_buffer(1, 12, 6, 0, 0x0010, {0, 2, 0})}));
    ASSERT_TRUE(again.receive(&r));
    EXPECT_EQ(bytes::get_le16(r.buffers[0], 12), 0);  // channel 0 again
    EXPECT_EQ(emu.connections(), 2u);
}

TEST(EmulatorAbsent, SocketFailsAsAMissingModule) {
    testing_support::TempBoardRoot root;
    errno = 0;
    EXPECT_EQ(platform::dsp_socket(27, SOCK_RAW, 0x9B88), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_EQ(platform::dsp_socket(AF_INET, SOCK_RAW, 0x9B88), -1);
}

TEST(EmulatorPath, ALongRootIsReachedWithoutTruncation) {
    testing_support::TempBoardRoot root;
    const std::filesystem::path deep = root.dir() / std::string(90, 'd') / std::string(40, 'e');
    std::filesystem::create_directories(deep / "sim");
    ASSERT_TRUE(platform::set_root(deep));
    ASSERT_GT(platform::dsp_socket_path().size(), 107u);
    sim::DspEmulator emu(platform::dsp_socket_path());
    std::string error;
    ASSERT_TRUE(emu.start(&error)) << error;
    EXPECT_TRUE(std::filesystem::exists(platform::dsp_socket_path()));
    Board board;
    ASSERT_GE(board.fd(), 0);
    ASSERT_TRUE(board.send(1, {test::command_buffer(1, 10, 2, 0, 0x8001, {0, 0, 0})}));
    test::DspRecord r;
    EXPECT_TRUE(board.receive(&r));
    emu.stop();
    platform::UnixSocketPath p;
    EXPECT_FALSE(p.open("relative/" + std::string(200, 'x') + "/dsp.sock", &error));
    EXPECT_NE(error.find("107"), std::string::npos);
    platform::set_root(root.dir());
}

TEST(RecordCodec, MalformedRecordsAreRefused) {
    std::array<std::uint8_t, 24> addr{};
    std::vector<std::uint8_t> out(platform::kDspMaxRecord);
    std::vector<std::uint8_t> one(1508, 0xAB);
    const std::size_t n = platform::encode_dsp_record(addr, one, out);
    ASSERT_EQ(n, 28u + 1508);
    EXPECT_TRUE(platform::decode_dsp_record(std::span<const std::uint8_t>(out.data(), n)));
    EXPECT_FALSE(platform::decode_dsp_record(std::span<const std::uint8_t>(out.data(), n - 1)));
    bytes::put_le32(out, 24, 2);
    EXPECT_FALSE(platform::decode_dsp_record(std::span<const std::uint8_t>(out.data(), n)));
    bytes::put_le32(out, 24, 0);
    EXPECT_FALSE(platform::decode_dsp_record(std::span<const std::uint8_t>(out.data(), 28)));
    EXPECT_EQ(platform::encode_dsp_record(addr, std::vector<std::uint8_t>(12 * 1508), out), 0u);
}

}  // namespace

namespace {

// After a good answer to a caller-ID message the end event follows on the same channel;
// a refused message, or an emulator told to leave it out, sends none.
TEST_F(Emulator, ReportsTheEndOfACallerIdMessageAfterItsAnswer) {
    Board board;
    test::DspRecord r;
    ASSERT_TRUE(board.send(6, {test::command_buffer(3, 13, 2, 0, 0x803B, {0, 0x3231, 0x3433, 0x35})}));
    ASSERT_TRUE(board.receive(&r));
    EXPECT_EQ(bytes::get_le16(r.buffers.at(0), 4), 0x803B);
    ASSERT_TRUE(board.receive(&r));
    ASSERT_EQ(r.buffers.size(), 1u);
    EXPECT_EQ(bytes::get_le16(r.address, 22), 6);
    EXPECT_EQ(r.buffers[0][2], 2);  // class
    EXPECT_EQ(r.buffers[0][3], 3);  // an event
    EXPECT_EQ(bytes::get_le16(r.buffers[0], 4), 0x803D);

    emu.set_generation_end(std::nullopt);
    ASSERT_TRUE(board.send(6, {test::command_buffer(4, 10, 2, 0, 0x8039, {0, 0x3101})}));
    ASSERT_TRUE(board.receive(&r));
    EXPECT_FALSE(board.receive(&r, 100ms));

    emu.set_generation_end(std::chrono::milliseconds(0));
    sim::DspBehaviour refuse;
    refuse.status = 0x0005;
    emu.set_behaviour(0x8039, refuse);
    ASSERT_TRUE(board.send(6, {test::command_buffer(5, 10, 2, 0, 0x8039, {0, 0x3101})}));
    ASSERT_TRUE(board.receive(&r));
    EXPECT_EQ(bytes::get_le16(r.buffers.at(0), 10), 5);
    EXPECT_FALSE(board.receive(&r, 100ms));
}

}  // namespace

namespace {

// The voice path through the socket, as the board's feeders and record writer meet it.

// A speech end-of-frame command in the adapter's layout: frame header, the samples, and the
// zero pair after an odd-sized frame; or, with rest set, the short command with the last 8
// bytes of a split frame.
std::vector<std::uint8_t> speech_buffer(std::uint8_t index, std::uint16_t fc, const std::vector<std::uint8_t>& samples,
                                        std::uint16_t size) {
    std::vector<std::uint8_t> from6(14, 0);
    bytes::put_le16(from6, 10, 1);
    bytes::put_le16(from6, 12, size);
    from6.insert(from6.end(), samples.begin(), samples.end());
    const std::size_t length = samples.size() + 20;
    from6.resize(((length + 3) & ~std::size_t{3}) - 6, 0);  // as the adapter rounds the command
    std::vector<std::uint16_t> words(from6.size() / 2);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = bytes::get_le16(from6, 2 * i);
    return test::command_buffer(index, static_cast<std::uint8_t>(length), 2, 0, fc, words);
}
std::vector<std::uint8_t> frame(std::uint8_t index, const std::vector<std::uint8_t>& samples) {
    return speech_buffer(index, sim::kSpeechEnd, samples, static_cast<std::uint16_t>(samples.size()));
}
std::vector<std::uint8_t> rest_of_frame(std::uint8_t index, const std::vector<std::uint8_t>& last8) {
    std::vector<std::uint16_t> words{0};
    for (std::size_t i = 0; i < 8; i += 2) words.push_back(bytes::get_le16(last8, i));
    return test::command_buffer(index, 16, 2, 0, sim::kSpeechEnd, words);
}
std::vector<std::uint8_t> mode(std::uint8_t index, std::uint16_t fifo4, std::uint16_t fifo5) {
    return test::command_buffer(index, 12, 2, 0, sim::kChannelModeCommand, {0, fifo4, fifo5});
}
constexpr std::uint16_t kPlayAlaw = 0x502, kPlayMulaw = 0x402, kVopAlaw = 0x500, kRecordAlaw = 0x501;

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return v;
}

// A recorded frame as the board's record writer reads it.
struct Recorded {
    std::uint16_t channel, fc;
    std::uint32_t position;
    std::vector<std::uint8_t> payload;
};
std::optional<Recorded> recorded(const test::DspRecord& r) {
    if (r.buffers.size() != 1) return std::nullopt;
    const auto& b = r.buffers[0];
    if (b[2] != 2 || b[3] != 3 || (bytes::get_le16(b, 4) != sim::kSpeechEnd && bytes::get_le16(b, 4) != sim::kSpeechData))
        return std::nullopt;
    const std::size_t size = bytes::get_le16(b, 20);  // command byte 18
    return Recorded{bytes::get_le16(r.address, 22), bytes::get_le16(b, 4), bytes::get_le32(b, 14),
                    std::vector<std::uint8_t>(b.begin() + 22, b.begin() + 22 + static_cast<std::ptrdiff_t>(size))};
}

class Voice : public Emulator {
protected:
    void SetUp() override {
        Emulator::SetUp();
        connected.emplace();  // once the emulator listens
    }
    // Sends one command and takes its answer: the index it carries, or -1.
    int round_trip(std::uint16_t channel, const std::vector<std::uint8_t>& cmd) {
        test::DspRecord r;
        if (!board().send(channel, {cmd}) || !board().receive(&r) || r.buffers.empty()) return -1;
        return r.buffers[0][0];
    }
    Board& board() { return *connected; }
    std::optional<Board> connected;
};

// Frames sent back to back fill the buffer; the answer of each frame that does not fit waits
// while the buffer drains, and a command of another channel is answered in the meantime.
TEST_F(Voice, SpeechAnswersWaitForRoomInThePlayoutBuffer) {
    emu.set_playout_rate(800);  // a 160-byte frame plays for 200 ms
    emu.set_playout_buffer(320);
    ASSERT_EQ(round_trip(2, mode(1, kPlayAlaw, 0x510)), 1);
    std::vector<std::uint8_t> sent;
    for (std::uint8_t i = 1; i <= 4; ++i) {
        const auto samples = pattern(160, i);
        sent.insert(sent.end(), samples.begin(), samples.end());
        ASSERT_TRUE(board().send(2, {frame(i, samples)}));
    }
    ASSERT_TRUE(board().send(3, {test::command_buffer(9, 10, 2, 0, 0x8001, {0, 0, 0})}));
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        test::DspRecord r;
        ASSERT_TRUE(board().receive(&r)) << i;
        order.push_back(r.buffers.at(0)[0]);
        EXPECT_EQ(bytes::get_le16(r.buffers[0], 10), 0);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 9, 3, 4}));
    EXPECT_EQ(emu.played(2), sent);
    ASSERT_EQ(round_trip(2, mode(2, kVopAlaw, 0x510)), 2);  // the play ends with 320 bytes still to play
    EXPECT_EQ(emu.channel_mode(2), sim::ChannelMode::kVoiceOverPacket);
    const auto s = emu.playout_stats(2);
    EXPECT_EQ(s.frames, 4u);
    EXPECT_EQ(s.bytes, 640u);
    EXPECT_EQ(s.gaps, 0u);
}

// Whole, odd-sized and split frames, sent as a feeder sends them (each after the last
// answer), are stored as their speech bytes in order, per channel, and written as a WAV file
// in the law of the play.
TEST_F(Voice, ThePlayedStoreHoldsTheSpeechBytesSent) {
    ASSERT_EQ(round_trip(4, mode(1, kPlayMulaw, 0x410)), 1);
    const auto a = pattern(160, 1), odd = pattern(37, 2), split = pattern(240, 3), b = pattern(160, 4);
    std::vector<std::uint8_t> first232(split.begin(), split.begin() + 232), last8(split.begin() + 232, split.end());
    const std::vector<std::vector<std::uint8_t>> cmds = {
        frame(2, a), frame(3, odd), speech_buffer(4, sim::kSpeechData, first232, 240), rest_of_frame(5, last8),
        frame(6, b)};
    for (const auto& c : cmds) ASSERT_EQ(round_trip(4, c), c[0]);
    std::vector<std::uint8_t> want;
    for (const auto* v : {&a, &odd, &split, &b}) want.insert(want.end(), v->begin(), v->end());
    ASSERT_TRUE(emu.wait_for_played(4, want.size(), 5s));
    EXPECT_FALSE(emu.wait_for_played(4, want.size() + 1, 0ms));
    EXPECT_EQ(emu.played(4), want);
    EXPECT_TRUE(emu.played(5).empty());
    EXPECT_EQ(emu.playout_stats(4).frames, 4u);
    EXPECT_EQ(emu.played_channels(), (std::vector<std::uint16_t>{4}));
    EXPECT_EQ(emu.played_mu_law(4), std::optional<bool>(true));

    const auto file = root.dir() / "ch4.wav";
    ASSERT_TRUE(emu.write_playout_wav(4, file.string(), true));
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto expected = wav_header(static_cast<std::uint32_t>(want.size()), true);
    expected.insert(expected.end(), want.begin(), want.end());
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(emu.write_playout_wav(4, (root.dir() / "no such dir" / "x.wav").string(), true));

    emu.clear_played(4);
    EXPECT_TRUE(emu.played(4).empty());
    // A new board connection keeps what was played.
    ASSERT_EQ(round_trip(4, frame(7, a)), 7);
    Board again;
    test::DspRecord r;
    ASSERT_TRUE(again.send(4, {test::command_buffer(8, 10, 2, 0, 0x8001, {0, 0, 0})}));
    ASSERT_TRUE(again.receive(&r));
    EXPECT_EQ(emu.connections(), 2u);
    EXPECT_EQ(emu.played(4), a);
    EXPECT_EQ(emu.channel_mode(4), sim::ChannelMode::kIdle);
}

// The emulator's timer counts a buffer that ran dry while frames stopped mid-play; a play that
// left play mode before its buffer ran dry counts none, however long after.
TEST_F(Voice, AGapIsCountedMidPlayAndNotAfterThePlayEnds) {
    emu.set_playout_rate(800);  // 200 ms a frame: room for a slow test thread
    ASSERT_EQ(round_trip(4, mode(1, kPlayAlaw, 0x510)), 1);
    ASSERT_EQ(round_trip(4, frame(2, pattern(160, 1))), 2);
    ASSERT_EQ(round_trip(4, frame(3, pattern(160, 2))), 3);
    EXPECT_TRUE(emu.wait_for_playout(4, [](const sim::PlayoutStats& s) { return s.gaps == 1; }, 5s));

    ASSERT_EQ(round_trip(5, mode(1, kPlayAlaw, 0x510)), 1);
    for (std::uint8_t i = 2; i <= 4; ++i) ASSERT_EQ(round_trip(5, frame(i, pattern(160, i))), i);
    ASSERT_EQ(round_trip(5, mode(5, kVopAlaw, 0x510)), 5);
    // Channel 6's last answer is due 800 ms after its first, so channel 5's buffer (600 ms)
    // has run dry when it arrives.
    ASSERT_EQ(round_trip(6, mode(1, kPlayAlaw, 0x510)), 1);
    for (std::uint8_t i = 2; i <= 8; ++i) ASSERT_TRUE(board().send(6, {frame(i, pattern(160, i))}));
    for (int i = 2; i <= 8; ++i) {
        test::DspRecord r;
        ASSERT_TRUE(board().receive(&r)) << i;
        EXPECT_EQ(r.buffers.at(0)[0], i);
    }
    EXPECT_EQ(emu.playout_stats(5).gaps, 0u);
    EXPECT_EQ(emu.playout_stats(4).gaps, 1u);
}

// A record source goes out as recorded speech only while its channel is in record mode, from
// the first byte at each entry, and stops when record mode ends or the source is used up.
TEST_F(Voice, RecordSourceFramesGoOutOnlyInRecordMode) {
    const auto long_source = pattern(50 * 160, 5), short_source = pattern(3 * 160 - 40, 6);
    emu.set_record_source(5, long_source);
    emu.set_record_source(6, short_source);
    test::DspRecord r;
    const auto take = [&](std::vector<Recorded>* frames, int* answer_index) {
        if (!board().receive(&r)) return false;
        if (const auto f = recorded(r)) frames->push_back(*f);
        else *answer_index = r.buffers.at(0)[0];
        return true;
    };

    // Channel 6 records its whole source while channel 5, not in record mode, sends nothing.
    ASSERT_TRUE(board().send(6, {mode(1, kRecordAlaw, kRecordAlaw)}));
    std::vector<Recorded> frames;
    int answered = -1;
    while (frames.size() < 3) ASSERT_TRUE(take(&frames, &answered));
    EXPECT_EQ(answered, 1);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].channel, 6);
        EXPECT_EQ(frames[i].fc, sim::kSpeechEnd);
        EXPECT_EQ(frames[i].position, i * 160);
        const auto from = short_source.begin() + static_cast<std::ptrdiff_t>(i * 160);
        EXPECT_EQ(frames[i].payload, std::vector<std::uint8_t>(from, std::min(from + 160, short_source.end())));
    }
    EXPECT_TRUE(emu.wait_for_record_frames(6, 3, 0ms));
    EXPECT_EQ(emu.record_frames_sent(5), 0u);

    // Channel 5 records until it leaves record mode.
    frames.clear();
    answered = -1;
    ASSERT_TRUE(board().send(5, {mode(2, kRecordAlaw, kRecordAlaw)}));
    while (frames.size() < 2) ASSERT_TRUE(take(&frames, &answered));
    ASSERT_TRUE(board().send(5, {mode(3, kVopAlaw, 0x510)}));
    while (answered != 3) ASSERT_TRUE(take(&frames, &answered));
    const std::uint64_t sent5 = emu.record_frames_sent(5);
    EXPECT_EQ(sent5, frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].channel, 5);
        EXPECT_EQ(frames[i].position, i * 160);
    }
    // Channel 6 records again (its source from the start, 60 ms): nothing more of channel 5.
    ASSERT_EQ(round_trip(6, mode(4, kVopAlaw, 0x510)), 4);
    frames.clear();
    ASSERT_TRUE(board().send(6, {mode(5, kRecordAlaw, kRecordAlaw)}));
    while (frames.size() < 3) ASSERT_TRUE(take(&frames, &answered));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].channel, 6);
        EXPECT_EQ(frames[i].position, i * 160);
    }
    EXPECT_EQ(emu.record_frames_sent(5), sent5);
    EXPECT_EQ(emu.record_frames_sent(6), 6u);
    EXPECT_FALSE(board().receive(&r, 0ms));
}

}  // namespace

namespace {

// The dspsim program, run as the whole-board tests run it, its output read through a pipe.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv{std::string(VMBOARD_BINARY_DIR) + "/sim/dsp/dspsim"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // Reads until the output holds text (or, for an empty text, until the program closed it).
    bool wait_output(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (text.empty() || output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return text.empty();
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // SIGTERM, then the exit status once its output has ended.
    std::optional<int> terminate() {
        ::kill(pid_, SIGTERM);
        return finish();
    }
    std::optional<int> finish() {
        if (!wait_output("")) return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        pid_ = -1;
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// On SIGTERM the program writes what each channel played as WAV, in the law of its play, and
// its figures; a record source goes out in frames of the size asked for.
TEST(Dspsim, RecordsFromAFileAndWritesPlayoutOnExit) {
    testing_support::TempBoardRoot root;
    const auto source = pattern(100, 9);
    const auto source_file = root.dir() / "caller.alaw";
    std::ofstream(source_file, std::ios::binary).write(reinterpret_cast<const char*>(source.data()), 100);
    const auto wavs = root.dir() / "wav";
    std::filesystem::create_directories(wavs);
    Program dspsim({"--root", root.dir().string(), "--record-source", "2=" + source_file.string(), "--record-frame", "50",
                    "--playout-wav-dir", wavs.string(), "--playout-stats", "--playout-rate", "0", "--playout-buffer",
                    "960", "--no-speech-log"});
    ASSERT_TRUE(dspsim.wait_output("dspsim: listening")) << dspsim.output();

    Board board;
    test::DspRecord r;
    const auto send = [&](std::uint16_t ch, const std::vector<std::uint8_t>& cmd) {
        return board.send(ch, {cmd}) && board.receive(&r) && r.buffers.at(0)[0] == cmd[0];
    };
    const auto a = pattern(160, 1), b = pattern(160, 2), c = pattern(160, 3);
    ASSERT_TRUE(send(1, mode(1, kPlayMulaw, 0x410)));
    ASSERT_TRUE(send(1, frame(2, a)));
    ASSERT_TRUE(send(1, frame(3, b)));
    ASSERT_TRUE(send(3, mode(1, kPlayAlaw, 0x510)));
    ASSERT_TRUE(send(3, frame(2, c)));
    ASSERT_TRUE(send(2, mode(1, kRecordAlaw, kRecordAlaw)));
    std::vector<std::uint8_t> heard;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(board.receive(&r)) << i;
        const auto f = recorded(r);
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->channel, 2);
        EXPECT_EQ(f->position, i * 50u);
        heard.insert(heard.end(), f->payload.begin(), f->payload.end());
    }
    EXPECT_EQ(heard, source);

    EXPECT_EQ(dspsim.terminate(), std::optional<int>(0)) << dspsim.output();
    const std::string& out = dspsim.output();
    EXPECT_NE(out.find("dspsim: channel 1 played frames 2 bytes 320 gaps 0"), std::string::npos) << out;
    EXPECT_NE(out.find("dspsim: channel 3 played frames 1 bytes 160 gaps 0"), std::string::npos) << out;
    EXPECT_NE(out.find("dspsim: channel 2 recorded frames sent 2"), std::string::npos) << out;
    EXPECT_NE(out.find("dspsim: wrote " + (wavs / "ch1.wav").string()), std::string::npos) << out;
    auto want1 = wav_header(320, true);
    want1.insert(want1.end(), a.begin(), a.end());
    want1.insert(want1.end(), b.begin(), b.end());
    EXPECT_EQ(file_bytes(wavs / "ch1.wav"), want1);
    auto want3 = wav_header(160, false);
    want3.insert(want3.end(), c.begin(), c.end());
    EXPECT_EQ(file_bytes(wavs / "ch3.wav"), want3);
    EXPECT_FALSE(std::filesystem::exists(wavs / "ch2.wav"));  // it only recorded
    EXPECT_NE(out.find("fcode 9400"), std::string::npos);    // the mode commands are printed,
    EXPECT_EQ(out.find("fcode 9403"), std::string::npos);    // the speech frames are not
}

// The SCHED_FIFO priorities of a process's threads (0 for a thread of another policy).
std::multiset<int> fifo_priorities(pid_t pid) {
    std::multiset<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string f;
        int rt_priority = 0, policy = 0;
        for (int i = 3; i <= 41 && fields >> f; ++i) {  // field 3 is the state
            if (i == 40) rt_priority = std::stoi(f);
            if (i == 41) policy = std::stoi(f);
        }
        out.insert(policy == SCHED_FIFO ? rt_priority : 0);
    }
    return out;
}

// Asked to, the emulator runs real-time where the host allows it; refused, it says so and runs.
TEST(Dspsim, RunsRealTimeWhereTheHostAllows) {
    testing_support::TempBoardRoot root;
    const bool granted = testing_support::realtime_granted();
    Program dspsim({"--root", root.dir().string(), "--realtime", "10"});
    ASSERT_TRUE(dspsim.wait_output("dspsim: listening")) << dspsim.output();
    const auto priorities = fifo_priorities(dspsim.pid());
    if (granted) {
        // The main thread, the emulator's and any a sanitizer adds.
        EXPECT_GE(priorities.size(), 2u);
        EXPECT_EQ(priorities.count(10), priorities.size());
        EXPECT_EQ(dspsim.output().find("refused"), std::string::npos) << dspsim.output();
    } else {
        EXPECT_EQ(priorities.count(0), priorities.size());
        EXPECT_NE(dspsim.output().find("dspsim: SCHED_FIFO refused"), std::string::npos) << dspsim.output();
    }
    EXPECT_EQ(dspsim.terminate(), std::optional<int>(0)) << dspsim.output();
}

TEST(Dspsim, RefusesBadOptions) {
    testing_support::TempBoardRoot root;
    const std::string dir = root.dir().string();
    const std::string file = dir + "/source";
    std::ofstream(file) << "speech";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--root"},
        {"--root", dir, "--bogus"},
        {"--root", dir, "--record-source", "2"},
        {"--root", dir, "--record-source", "x=" + file},
        {"--root", dir, "--record-source", "2=" + dir + "/missing"},
        {"--root", dir, "--record-source", "70000=" + file},
        {"--root", dir, "--playout-rate", "-5"},
        {"--root", dir, "--playout-buffer", "12k"},
        {"--root", dir, "--record-frame", "0"},
        {"--root", dir, "--realtime", "0"},
        {"--root", dir, "--realtime", "100"},
    };
    for (const auto& args : cases) {
        std::string name;
        for (const auto& a : args) name += a + " ";
        SCOPED_TRACE(name);
        Program dspsim(args);
        EXPECT_EQ(dspsim.finish(), std::optional<int>(2)) << dspsim.output();
        EXPECT_EQ(dspsim.output().find("listening"), std::string::npos);
    }

}

// A boot-ROM command as the adapter carries the single form: index, 0, the boot class, the
// command code, function code 0, the parameter count and the parameters (values).
std::vector<std::uint8_t> rom_command(std::uint8_t index, std::uint8_t code, std::vector<std::uint16_t> params) {
    std::vector<std::uint8_t> b(8 + 2 * params.size());
    b[0] = index;
    b[2] = 0x04;
    b[3] = code;
    bytes::put_le16(b, 6, static_cast<std::uint16_t>(params.size()));
    for (std::size_t i = 0; i < params.size(); ++i) bytes::put_le16(b, 8 + 2 * i, params[i]);
    return b;
}

TEST_F(Emulator, BootRomStoresLoadedBytesAndReadsThemBackWithEachWordsBytesExchanged) {
    Board board;
    ASSERT_TRUE(emu.wait_for_board(5s));
    // Loaded bytes 11 22 33 44 at 0x100: the library's copy had them in order, the adapter
    // exchanged each pair, so the ROM sees the words 0x1122 and 0x3344 as values.
    ASSERT_TRUE(board.send(0, {rom_command(3, 0x05, {0x0000, 0x0100, 4, 0x1122, 0x3344})}));
    test::DspRecord r;
    ASSERT_TRUE(board.receive(&r));
    ASSERT_EQ(r.buffers.size(), 1u);
    EXPECT_EQ(r.buffers[0][0], 3);
    EXPECT_EQ(r.buffers[0][2], 0x04);
    EXPECT_EQ(r.buffers[0][3], 0x14);
    EXPECT_EQ(bytes::get_le16(r.address, 22), 0);
    EXPECT_EQ(emu.read_memory(0x100, 4), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
    ASSERT_TRUE(board.send(0, {rom_command(4, 0x04, {0x0000, 0x0101, 3})}));
    ASSERT_TRUE(board.receive(&r));
    EXPECT_EQ(bytes::get_le16(r.buffers[0], 6), 2);  // 3 bytes take two words
    EXPECT_EQ(std::vector<std::uint8_t>(r.buffers[0].begin() + 8, r.buffers[0].begin() + 12),
              (std::vector<std::uint8_t>{0x33, 0x22, 0x00, 0x44}));
}

// One part of a host-order message (a PCI or POS device's) as the library's adapter sends it.
bool send_host_part(int fd, vapi::HostOrderFrame f, const std::vector<std::uint8_t>& message) {
    const std::size_t from = static_cast<std::size_t>(f.part) * vapi::kHostOrderPartBytes;
    const std::size_t n = vapi::host_order_part_size(message.size(), f.part);
    std::vector<std::uint8_t> bufs(vapi::host_order_buffers(n) * platform::kDspBufferSize, 0);
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(from), n, bufs.begin());
    f.length = static_cast<std::uint32_t>(message.size());
    auto addr = vapi::encode_host_order_address(f);
    std::vector<iovec> iov;
    for (std::size_t i = 0; i < bufs.size(); i += platform::kDspBufferSize) iov.push_back({bufs.data() + i, platform::kDspBufferSize});
    msghdr mh{};
    mh.msg_name = addr.data();
    mh.msg_namelen = 24;
    mh.msg_iov = iov.data();
    mh.msg_iovlen = iov.size();
    return platform::dsp_sendmsg(fd, &mh, MSG_DONTWAIT) > 0;
}

TEST_F(Emulator, HostOrderDevicesTakeMessagesInPartsAndAnswerInHostOrder) {
    Board board;
    ASSERT_TRUE(emu.wait_for_board(5s));
    // A PCI download of 20,000 bytes: 20,012 bytes of message, two parts.
    std::vector<std::uint8_t> load(20012);
    load[0] = 9;
    load[2] = 0x05;
    load[3] = 0x04;
    bytes::put_le16(load, 6, 0x0900);
    bytes::put_le16(load, 8, 0x0000);
    bytes::put_le16(load, 10, 20000);
    for (std::size_t i = 12; i < load.size(); ++i) load[i] = static_cast<std::uint8_t>(i * 3);
    vapi::HostOrderFrame f;
    f.device_id = 2;
    f.interface_type = 1;
    f.flags = 2;
    // A second part without its first is dropped unanswered.
    f.part = 1;
    ASSERT_TRUE(send_host_part(board.fd(), f, load));
    f.part = 0;
    ASSERT_TRUE(send_host_part(board.fd(), f, load));
    f.part = 1;
    ASSERT_TRUE(send_host_part(board.fd(), f, load));
    test::DspRecord r;
    ASSERT_TRUE(board.receive(&r));
    ASSERT_TRUE(vapi::is_host_order_address(r.address));
    const vapi::HostOrderFrame back = vapi::decode_host_order_address(r.address);
    EXPECT_EQ(back.device_id, 2u);
    EXPECT_EQ(back.interface_type, 1);
    EXPECT_EQ(back.flags, 2);
    EXPECT_EQ(back.length, 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(r.buffers[0].begin(), r.buffers[0].begin() + 6),
              (std::vector<std::uint8_t>{9, 0, 0x14, 0x04, 0, 0}));
    EXPECT_EQ(emu.read_memory(0x09000000, 20000), std::vector<std::uint8_t>(load.begin() + 12, load.end()));
    EXPECT_EQ(emu.downloads(), 1u);
    EXPECT_FALSE(board.receive(&r, 100ms));  // one answer for the one message

    // A POS read of 3 bytes: the bytes in address order, the count rounded to whole words.
    std::vector<std::uint8_t> read(20, 0);
    read[0] = 4;
    read[2] = 0x14;
    read[3] = 0x04;
    bytes::put_le32(read, 8, 10);
    bytes::put_le32(read, 12, 0x09000001);
    bytes::put_le16(read, 16, 3);
    f = {};
    f.device_id = 3;
    f.interface_type = 2;
    f.flags = 2;
    ASSERT_TRUE(send_host_part(board.fd(), f, read));
    ASSERT_TRUE(board.receive(&r));
    EXPECT_EQ(vapi::decode_host_order_address(r.address).length, 10u);
    EXPECT_EQ(std::vector<std::uint8_t>(r.buffers[0].begin() + 6, r.buffers[0].begin() + 10),
              (std::vector<std::uint8_t>{load[13], load[14], load[15], load[16]}));
}

TEST_F(Emulator, ConferencesTakeIdsAndTheirParticipantsChannels) {
    Board board;
    ASSERT_TRUE(emu.wait_for_board(5s));
    auto answer = [&](std::uint16_t fc, std::vector<std::uint16_t> params, std::uint16_t* result) {
        params.insert(params.begin(), 0);
        const auto len = static_cast<std::uint8_t>(6 + 2 * params.size());
        if (!board.send(0xFFFF, {test::command_buffer(1, len, 6, 0, fc, params)})) return std::uint16_t{0xFFFF};
        test::DspRecord r;
        if (!board.receive(&r)) return std::uint16_t{0xFFFF};
        if (result) *result = bytes::get_le16(r.buffers[0], 12);
        return bytes::get_le16(r.buffers[0], 10);
    };
    std::uint16_t a = 99, b = 99, part = 999;
    EXPECT_EQ(answer(0x9310, {1}, &a), 0);
    EXPECT_EQ(answer(0x9310, {0}, &b), 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(answer(0x9312, {1, 0, b}, &part), 0);
    EXPECT_EQ(emu.conferences().at(b), (std::set<std::uint16_t>{part}));
    EXPECT_EQ(answer(0x9312, {1, 0, 7}, nullptr), sim::kNoSuchConference);
    EXPECT_EQ(answer(0x9313, {part, a}, nullptr), sim::kNoSuchChannel);  // not in that conference
    EXPECT_EQ(answer(0x9311, {b}, nullptr), 0);                         // takes its participant along
    EXPECT_EQ(emu.allocated_channels().count(part), 0u);
    EXPECT_EQ(answer(0x9311, {b}, nullptr), sim::kNoSuchConference);
}

}  // namespace
