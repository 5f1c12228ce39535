// POSIX-style message queues of the link stack, emulated over System V queues.
//
// Six queue names are known; each maps to the board key 100 + row (platform::ipc_key turns it
// into the host key), so a queue outlives the process and a later run finds what it left.
// Priorities 0..31 become System V types 32..1, so a receive asking for type -32 takes the
// highest priority first and equal priorities in the order sent. No call ever waits.
// Errors are printed to standard output, not through the logger.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace cslink {

inline constexpr int kMqNameRows = 6;
inline constexpr std::size_t kMqNameLength = 20;
inline constexpr std::size_t kMqMaxText = 4056;          // largest message text
inline constexpr std::int32_t kMqDefaultCapacity = 32768;  // bytes, when no usable attributes
inline constexpr std::int64_t kMqMaxCapacity = 1048576;
inline constexpr std::uint32_t kMqKeyBase = 100;           // board key of row 0 ('d')

// Queue attributes as handed to an open: only maxmsg and msgsize are read there.
struct MqAttr {
    std::int32_t mq_flags = 0;
    std::int32_t mq_maxmsg = 0;
    std::int32_t mq_msgsize = 0;
    std::int32_t mq_curmsgs = 0;
};

// Open flags of call_mq_open (the emulation itself ignores them).
inline constexpr int kMqOpenCreateReadWrite = 0x42;
inline constexpr int kMqOpenNonBlock = 0x800;

// Returns the System V identifier, or -1 (and prints why).
int mq_open(const char* name, int oflag, int mode, const MqAttr* attr);
// 0, or -1 (errno EAGAIN when the queue's byte capacity is used up; nothing printed then).
int mq_send(int id, const void* buf, std::size_t len, unsigned prio);
// Bytes received, or -1 (errno ENOMSG when empty). Never copies more than len bytes: a longer
// message is cut to len.
long mq_receive(int id, void* buf, std::size_t len, unsigned* prio);
int mq_close(int id);           // -1; the queue stays
int mq_unlink(const char* name);  // -1; the queue stays
int mq_destroy(int id);         // -1
int mq_getattr(int id, MqAttr* attr);
int mq_setattr(int id, const MqAttr* new_attr, MqAttr* old_attr);
int call_mq_open(const char* name, bool nonblock, std::int32_t maxmsg, std::int32_t msgsize);

// Name table and mutex table.
int get_msg_key(const char* name);    // 100 + row, or -1
int get_msg_index(const char* name);  // row, or -1
int get_msg_id(const char* name);     // identifier recorded in the row, or -1
int create_mq_mutex(int row, int id);  // id, or -1 for a row of 6 or more
int delete_mq_mutex(int row);          // 0, or -1
int get_index_of_mutex(int id);        // row, or -1
void InitMqMutex();
// The mutex lock/unlock of one queue; null when no mutex is recorded for the identifier.
struct MqMutex;
MqMutex* get_mptr_of_mutex(int id);

// The host's per-queue byte limit (msgmnb). An open asks for its capacity; a process without
// the privilege to exceed the limit gets min(capacity, limit).
std::int64_t mq_host_capacity_limit();

// The host System V key of a row's queue (tests and the supervisor remove queues by it).
key_t mq_host_key(int row);
// Removes every link queue of the current key base (test teardown, simulated power cycle).
void remove_link_queues();

}  // namespace cslink
