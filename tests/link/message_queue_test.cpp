/*
 * Exercises the named message queues, which are built on System V queues, through open, send,
 * receive, close and unlink. The base fixture gives each test its own key space and removes the
 * queues afterwards, so real kernel queues can be used without tests meeting. Return values, errno
 * and the exact text on standard output are all checked, because callers see failures through each
 * of them.
 */
#include "link/message_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_queue_env.h"

namespace {

using namespace cslink;
using link_test::captured_stdout;

class MessageQueueTest : public link_test::LinkQueueTest {};

// Asks the kernel itself for the capacity, so the checks do not rest on what mq_open believes it
// set.
std::size_t qbytes(int id) {
    msqid_ds ds{};
    EXPECT_EQ(::msgctl(id, IPC_STAT, &ds), 0);
    return ds.msg_qbytes;
}

TEST_F(MessageQueueTest, NamesOutsideTheTableAreRefusedWithTheirText) {
    for (const char* name : {"/msg/appsub3", "/msg/appmai", "/msg/appmain2", "", "msg/appmain"}) {
        SCOPED_TRACE(name);
        // Starting from 0 makes the -1 below come from the call and not from the initial value.
        int id = 0;
        std::string out = captured_stdout([&] { id = mq_open(name, 0, 0, nullptr); });
        EXPECT_EQ(id, -1);
        EXPECT_EQ(out, "Error1 : mq_open(invalid key or name)\n");
    }
    EXPECT_EQ(get_msg_key("/msg/protrx"), 105);
    EXPECT_EQ(get_msg_index("/msg/prottmr"), 4);
}

TEST_F(MessageQueueTest, ReopenGivesTheSameQueueAndResetsItsCapacity) {
    // Four messages of 1,024 bytes ask for 4,096 bytes; the second open asks for 60 x 1,024 =
    // 61,440 on the same queue, and the capacity follows the latest open.
    MqAttr small{0, 4, 1024, 0};
    int id0 = mq_open("/msg/prottx", 0x42, 0, &small);
    ASSERT_GE(id0, 0);
    EXPECT_EQ(qbytes(id0), 4096u);
    MqAttr attr{0, 60, 1024, 0};
    int id = mq_open("/msg/prottx", 0x42, 0, &attr);
    ASSERT_GE(id, 0);
    EXPECT_EQ(qbytes(id), link_test::granted_capacity(60u * 1024));
    MqMutex* first_mutex = get_mptr_of_mutex(id);
    ASSERT_NE(first_mutex, nullptr);

    EXPECT_EQ(mq_open("/msg/prottx", 0, 0, nullptr), id);
    // Without attributes the capacity goes back to 32,768 bytes, whatever the previous open had
    // set. Attributes over the limit end in the same value further down.
    EXPECT_EQ(qbytes(id), link_test::granted_capacity(32768));
    // The row keeps its mutex: a thread holding it while the queue is opened again stays safe.
    EXPECT_EQ(get_mptr_of_mutex(id), first_mutex);

    MqAttr too_big{0, 300, 4056, 0};  // 1,216,800 bytes: over the limit
    EXPECT_EQ(mq_open("/msg/prottx", 0, 0, &too_big), id);
    EXPECT_EQ(qbytes(id), link_test::granted_capacity(32768));
}

TEST_F(MessageQueueTest, HighestPriorityFirstAndFifoWithinOnePriority) {
    int id = mq_open("/msg/appmain", 0, 0, nullptr);
    ASSERT_GE(id, 0);
    const struct {
        const char* text;
        // The digits in each text repeat its priority, which lets the receive loop derive the
        // expected priority from the text with stoi(want + 1).
        unsigned prio;
    } sent[] = {{"a16", 16}, {"b31", 31}, {"c16", 16}, {"d0", 0}, {"e31", 31}};
    for (const auto& s : sent) ASSERT_EQ(mq_send(id, s.text, std::strlen(s.text), s.prio), 0);

    // Both 31s come first in the order sent, then both 16s in theirs, then 0.
    const char* expected[] = {"b31", "e31", "a16", "c16", "d0"};
    for (const char* want : expected) {
        char buf[16] = {};
        unsigned prio = 99;
        long n = mq_receive(id, buf, sizeof buf, &prio);
        ASSERT_EQ(n, static_cast<long>(std::strlen(want)));
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), want);
        EXPECT_EQ(prio, static_cast<unsigned>(std::stoi(want + 1)));
    }
}

TEST_F(MessageQueueTest, RefusalsAndTheirTexts) {
    int id = mq_open("/msg/appsub1", 0, 0, nullptr);
    ASSERT_GE(id, 0);
    std::vector<char> big(kMqMaxText + 1, 'x');
    const struct {
        const char* name;
        const void* buf;
        std::size_t len;
        unsigned prio;
    } cases[] = {
        {"priority 32", "x", 1, 32},
        {"null buffer", nullptr, 1, 0},
        {"zero length", "x", 0, 0},
        {"longer than the text buffer", big.data(), big.size(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        std::string out = captured_stdout([&] { rc = mq_send(id, c.buf, c.len, c.prio); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, "Error1 : mq_send(" + std::to_string(id) + ")\n");
    }
    // A descriptor that is no queue gives Error0, while a bad argument on a real queue gives
    // Error1.
    std::string out = captured_stdout([&] { EXPECT_EQ(mq_send(-5, "x", 1, 0), -1); });
    EXPECT_EQ(out, "Error0 : mq_send(-5)\n");
    char buf[8];
    out = captured_stdout([&] { EXPECT_EQ(mq_receive(-5, buf, sizeof buf, nullptr), -1); });
    EXPECT_EQ(out, "Error0 : mq_receive(-5)\n");

    // An empty queue returns at once with ENOMSG instead of blocking.
    errno = 0;
    EXPECT_EQ(mq_receive(id, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(errno, ENOMSG);
}

TEST_F(MessageQueueTest, CloseAndUnlinkLeaveTheQueueAndItsMessages) {
    int id = mq_open("/msg/protrx", 0, 0, nullptr);
    ASSERT_EQ(mq_send(id, "kept", 4, 5), 0);
    // Both calls report -1, yet the queue lives on: opening it again gives the same id and the
    // message is still there to be received.
    EXPECT_EQ(mq_close(id), -1);
    EXPECT_EQ(mq_unlink("/msg/protrx"), -1);
    EXPECT_EQ(mq_open("/msg/protrx", 0, 0, nullptr), id);
    char buf[8];
    EXPECT_EQ(mq_receive(id, buf, sizeof buf, nullptr), 4);
}

TEST_F(MessageQueueTest, ReceiveNeverWritesPastTheCallersBuffer) {
    int id = mq_open("/msg/appsub2", 0, 0, nullptr);
    std::vector<char> msg(100, 'm');
    ASSERT_EQ(mq_send(id, msg.data(), msg.size(), 1), 0);
    char buf[16];
    // The buffer is filled with a guard letter and only 10 of its 16 bytes are offered, so the
    // last six must keep their G. The 100-byte message is cut to 10, not refused.
    std::memset(buf, 'G', sizeof buf);
    EXPECT_EQ(mq_receive(id, buf, 10, nullptr), 10);
    EXPECT_EQ(std::string(buf, 16), std::string(10, 'm') + std::string(6, 'G'));
}

TEST_F(MessageQueueTest, FullQueueFailsWithEagainAndPrintsNothing) {
    MqAttr attr{0, 2, 64, 0};  // 128 bytes
    int id = mq_open("/msg/prottmr", 0, 0, &attr);
    // Two messages of 64 bytes fill the 128 bytes exactly; the third finds no room.
    std::vector<char> msg(64, 'q');
    ASSERT_EQ(mq_send(id, msg.data(), msg.size(), 1), 0);
    ASSERT_EQ(mq_send(id, msg.data(), msg.size(), 1), 0);
    int rc = 0;
    errno = 0;
    std::string out = captured_stdout([&] { rc = mq_send(id, msg.data(), msg.size(), 1); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(out, "");
}

}  // namespace
