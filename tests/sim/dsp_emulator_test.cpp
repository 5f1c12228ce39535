#include "dsp/dsp_emulator.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/dsp_socket.h"
#include "platform/temp_board_root.h"
#include "vapi/dsp_peer.h"

namespace {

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
