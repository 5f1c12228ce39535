// The DSP emulator as a process, reached by the board's own socket calls through its root.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "platform/bytes.h"
#include "platform/dsp_socket.h"
#include "platform/root.h"
#include "system/board_fixture.h"

namespace system_test {
namespace {

// Sends one hand-built command to a running emulator and follows it through three places: the
// datagram sent, the answer received on the same socket and the line the emulator printed. The
// root has to be set before the socket is opened, because that is how the socket calls find this
// emulator.
class DspProcess : public BoardFixture {};

TEST_F(DspProcess, AnswersTheBoardAndLogsEveryCommand) {
    Child dsp = start_dsp_emulator();
    ASSERT_GT(dsp.pid, 0) << output_of(dsp);
    ASSERT_TRUE(platform::set_root(root()));
    // 0x9B88 is 0x889B with its bytes swapped, the same value that goes into the address
    // big-endian at offset 2.
    const int fd = platform::dsp_socket(27, SOCK_RAW, 0x9B88);
    ASSERT_GE(fd, 0);
    std::array<std::uint8_t, 24> addr{};
    bytes::put_le16(addr, 0, 27);
    bytes::put_be16(addr, 2, 0x889B);
    bytes::put_le16(addr, 20, 1);
    // 0xFFFF is channel 65535, the supervisory one; the answer must carry it at the same offset.
    bytes::put_le16(addr, 22, 0xFFFF);
    // Messages have a fixed size: the 12 command bytes are padded with zeros to 1508, and the
    // answer is 1508 long too.
    std::vector<std::uint8_t> buf(1508, 0);
    const std::uint8_t cmd[] = {9, 12, 6, 0, 0x10, 0x00, 3, 0, 0, 0, 2, 0};
    std::copy(std::begin(cmd), std::end(cmd), buf.begin());
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = addr.data();
    mh.msg_namelen = 24;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ASSERT_EQ(platform::dsp_sendmsg(fd, &mh, MSG_DONTWAIT), 1508);
    pollfd p{fd, POLLIN, 0};
    // The receive below has no MSG_DONTWAIT, so this bounds the wait for an answer to 10 s.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    std::uint32_t count = 0;
    std::vector<std::uint8_t> in(1508);
    iovec riov{in.data(), in.size()};
    std::array<std::uint8_t, 24> from{};
    msghdr rm{};
    rm.msg_name = from.data();
    rm.msg_namelen = 24;
    rm.msg_iov = &riov;
    rm.msg_iovlen = 1;
    // Points at a bare counter, not a cmsghdr, and msg_controllen stays 0; starting from 0, the
    // count of 1 must come from the receive.
    rm.msg_control = &count;
    ASSERT_EQ(platform::dsp_recvmsg(fd, &rm, 0), 1508);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(in[0], 9);
    EXPECT_EQ(in[3], 2);
    EXPECT_EQ(bytes::get_le16(from, 22), 0xFFFF);
    platform::dsp_close(fd);
    stop(dsp);
    // Traced from cmd: byte 2 gives class 06, byte 3 type 00, bytes 4 and 5 little-endian fcode
    // 0010, byte 0 index 9.
    EXPECT_NE(output_of(dsp).find("class 06 type 00 fcode 0010 index 9"), std::string::npos) << output_of(dsp);
}

}  // namespace
}  // namespace system_test
