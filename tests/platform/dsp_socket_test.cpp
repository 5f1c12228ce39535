#include "platform/dsp_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "platform/mono_clock.h"
#include "platform/temp_board_root.h"
#include "vapi/dsp_peer.h"

namespace {

using testing_support::TempBoardRoot;

// The board's side of the link: one socket, one 1,508-byte command per send.
class DspLink : public ::testing::Test {
protected:
    void SetUp() override {
        platform::use_manual_mono_clock(1'000'000);
        peer_ = std::make_unique<test::RawDspPeer>();
        ASSERT_TRUE(peer_->ok());
        fd_ = platform::dsp_socket(platform::kDspFamily, SOCK_RAW, 0x9B88);
        ASSERT_GE(fd_, 0);
        ASSERT_TRUE(peer_->accept());
    }
    void TearDown() override {
        if (fd_ >= 0) platform::dsp_close(fd_);
        platform::use_real_mono_clock();
    }
    // One record of one buffer, either way.
    struct OneBuffer {
        OneBuffer() {
            mh.msg_name = address.data();
            mh.msg_namelen = static_cast<socklen_t>(address.size());
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
        }
        OneBuffer(const OneBuffer&) = delete;
        OneBuffer& operator=(const OneBuffer&) = delete;
        std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(platform::kDspBufferSize, 0);
        std::array<std::uint8_t, platform::kDspAddressSize> address{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr mh{};
    };
    ssize_t send(std::uint8_t marker) {
        OneBuffer out;
        out.buffer[0] = marker;
        return platform::dsp_sendmsg(fd_, &out.mh, MSG_DONTWAIT);
    }
    // The next record the peer takes carries this marker.
    void expect_received(std::uint8_t marker) {
        const auto r = peer_->receive();
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->buffers.size(), 1u);
        EXPECT_EQ(r->buffers[0][0], marker);
    }

    TempBoardRoot root_;
    std::unique_ptr<test::RawDspPeer> peer_;
    int fd_ = -1;
};

TEST_F(DspLink, TheSameDescriptorReachesAnEmulatorThatListensAgain) {
    ASSERT_EQ(send(1), static_cast<ssize_t>(platform::kDspBufferSize));
    expect_received(1);
    EXPECT_EQ(platform::dsp_reconnect(fd_), 1);  // alive: left as it is

    peer_.reset();
    errno = 0;
    EXPECT_EQ(send(2), -1);  // no signal, no end of the process: the send fails
    EXPECT_EQ(errno, EPIPE);

    peer_ = std::make_unique<test::RawDspPeer>();
    ASSERT_TRUE(peer_->ok());
    // The failed send tried a moment ago: the next try waits for the interval.
    EXPECT_EQ(send(3), -1);
    EXPECT_EQ(errno, EPIPE);
    platform::advance_mono_clock_ms(platform::kDspReconnectIntervalMs - 1);
    EXPECT_EQ(send(4), -1);
    platform::advance_mono_clock_ms(1);
    ASSERT_EQ(send(5), static_cast<ssize_t>(platform::kDspBufferSize));
    ASSERT_TRUE(peer_->accept());
    expect_received(5);
    EXPECT_EQ(root_.journal_matching({"\"event\":\"dsp_reconnect\""}).size(), 1u);

    // Answers come back on the same descriptor.
    ASSERT_TRUE(peer_->send(test::frame_address(1, 0), {std::vector<std::uint8_t>(8, 7)}));
    OneBuffer in;
    std::uint32_t count = 0;
    in.mh.msg_control = &count;
    EXPECT_EQ(platform::dsp_recvmsg(fd_, &in.mh, 0), static_cast<ssize_t>(platform::kDspBufferSize));
    EXPECT_EQ(in.buffer[0], 7);
    EXPECT_EQ(count, 1u);
}

TEST_F(DspLink, ReconnectTakesOnlyItsOwnDescriptors) {
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, other), 0);
    errno = 0;
    EXPECT_EQ(platform::dsp_reconnect(other[0]), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(other[0]);
    ::close(other[1]);
    // A closed DSP socket is forgotten: its number, reused, is no DSP socket.
    ASSERT_EQ(platform::dsp_close(fd_), 0);
    const int reused = ::dup(0);
    EXPECT_EQ(platform::dsp_reconnect(fd_), -1);
    if (reused >= 0) ::close(reused);
    fd_ = -1;
}

}  // namespace
