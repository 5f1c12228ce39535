/*
 * Offers named, prioritised message queues on top of System V queues. A name's row in a fixed
 * table gives its key and its slot, where opening records the kernel's id; sending and receiving
 * then find the queue's mutex by that id, so a queue must be opened in this process first.
 * Priorities are turned into message types so that the kernel itself hands out the most urgent
 * message first. Neither sending nor receiving waits. The queues live in the kernel and outlast
 * the process unless remove_link_queues() deletes them.
 */
#include "link/message_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/ipc_keys.h"

namespace cslink {

// Recursive, so a thread that already holds the lock through get_mptr_of_mutex() can still call
// mq_send() or mq_receive() on that queue.
struct MqMutex {
    std::recursive_mutex m;
};

namespace {

// The row number is a queue's identity: it is added to the key base and indexes g_Mutex.
// Reordering the names would connect a name to another queue's key.
const char g_MsgName[kMqNameRows][kMqNameLength] = {
    "/msg/appmain", "/msg/appsub1", "/msg/appsub2", "/msg/prottx", "/msg/prottmr", "/msg/protrx",
};

// A row's mutex lives as long as the process: later opens reuse it, so a thread that holds
// it while another thread opens the same queue keeps a valid lock.
struct MutexRow {
    MqMutex mutex;
    // Needed beside id because 0 is a valid System V queue id and cannot mean unused.
    bool set = false;
    int id = 0;
};
MutexRow g_Mutex[kMqNameRows];
// Covers the set and id fields of the rows; sending and receiving are serialised by each row's own
// mutex.
std::mutex g_table_lock;

// The layout msgsnd and msgrcv expect: a positive long first, then the text. The sizes passed to
// them count the text only.
struct SysvMessage {
    long mtype;
    char mtext[kMqMaxText];
};

bool queue_exists(int id, msqid_ds* ds) { return ::msgctl(id, IPC_STAT, ds) == 0; }

// Without the privilege to exceed the host's per-queue limit the kernel refuses the whole
// setting; the queue then gets as much of the wanted capacity as the limit allows.
void set_capacity(int id, std::int64_t capacity) {
    msqid_ds ds{};
    if (::msgctl(id, IPC_STAT, &ds) != 0) return;
    ds.msg_qbytes = static_cast<msglen_t>(capacity);
    if (::msgctl(id, IPC_SET, &ds) == 0 || errno != EPERM) return;
    std::int64_t limit = mq_host_capacity_limit();
    // With a limit of 16,384 and 40,000 bytes wanted, the queue gets 16,384. A refused size within
    // the limit has some other cause, such as the queue's owner, so it is not tried again.
    if (limit > 0 && limit < capacity) {
        ds.msg_qbytes = static_cast<msglen_t>(limit);
        ::msgctl(id, IPC_SET, &ds);
    }
}

}  // namespace

int get_msg_index(const char* name) {
    if (name == nullptr) return -1;
    for (int row = 0; row < kMqNameRows; ++row) {
        if (std::strcmp(name, g_MsgName[row]) == 0) return row;
    }
    return -1;
}

int get_msg_key(const char* name) {
    int row = get_msg_index(name);
    return row < 0 ? -1 : static_cast<int>(kMqKeyBase) + row;
}

int get_msg_id(const char* name) {
    int row = get_msg_index(name);
    if (row < 0) return -1;
    std::lock_guard lock(g_table_lock);
    // A known name still gives -1 until mq_open() has recorded its id here.
    return g_Mutex[row].set ? g_Mutex[row].id : -1;
}

void InitMqMutex() {
    std::lock_guard lock(g_table_lock);
    for (auto& row : g_Mutex) {
        row.set = false;
        row.id = 0;
    }
}

int create_mq_mutex(int row, int id) {
    if (row < 0 || row >= kMqNameRows) return -1;
    std::lock_guard lock(g_table_lock);
    g_Mutex[row].set = true;
    g_Mutex[row].id = id;
    return id;
}

int delete_mq_mutex(int row) {
    if (row < 0 || row >= kMqNameRows) return -1;
    std::lock_guard lock(g_table_lock);
    g_Mutex[row].set = false;
    g_Mutex[row].id = 0;
    return 0;
}

int get_index_of_mutex(int id) {
    std::lock_guard lock(g_table_lock);
    for (int row = 0; row < kMqNameRows; ++row) {
        if (g_Mutex[row].set && g_Mutex[row].id == id) return row;
    }
    return -1;
}

// The pointer is used after g_table_lock is released; that works because the rows are static and
// are never destroyed while the process runs.
MqMutex* get_mptr_of_mutex(int id) {
    std::lock_guard lock(g_table_lock);
    for (auto& row : g_Mutex) {
        if (row.set && row.id == id) return &row.mutex;
    }
    return nullptr;
}

std::int64_t mq_host_capacity_limit() {
    msginfo info{};
    // IPC_INFO is a Linux call that fills a msginfo through the msqid_ds pointer, hence the cast.
    // msgmnb is the host's byte limit for one queue.
    if (::msgctl(0, IPC_INFO, reinterpret_cast<msqid_ds*>(&info)) < 0) return -1;
    return info.msgmnb;
}

key_t mq_host_key(int row) { return platform::ipc_key(kMqKeyBase + static_cast<std::uint32_t>(row)); }

void remove_link_queues() {
    for (int row = 0; row < kMqNameRows; ++row) {
        // Without IPC_CREAT this only looks the queue up, so a missing one is skipped rather than
        // created and deleted.
        int id = ::msgget(mq_host_key(row), 0);
        if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
    }
    InitMqMutex();
}

// Attaches to a queue that already exists, with the messages still in it, or creates it. The flags
// and the mode are not read: access is 0600 and later calls never wait.
int mq_open(const char* name, int /*oflag*/, int /*mode*/, const MqAttr* attr) {
    int key = get_msg_key(name);
    int row = get_msg_index(name);
    if (key == -1 || row == -1) {
        std::printf("Error1 : mq_open(invalid key or name)\n");
        return -1;
    }
    // Negative or oversized attributes fall back to the default capacity instead of failing the
    // open. Ten messages of 200 bytes ask for 2,000 bytes; the product is taken in 64 bits so that
    // two large 32-bit values cannot overflow.
    std::int64_t capacity = kMqDefaultCapacity;
    if (attr != nullptr && attr->mq_msgsize >= 0 && attr->mq_maxmsg >= 0 &&
        attr->mq_msgsize <= static_cast<std::int32_t>(kMqMaxText) &&
        std::int64_t{attr->mq_maxmsg} * attr->mq_msgsize <= kMqMaxCapacity) {
        capacity = std::int64_t{attr->mq_maxmsg} * attr->mq_msgsize;
    }
    int id = ::msgget(mq_host_key(row), IPC_CREAT | 0600);
    if (id < 0) {
        std::printf("Error2 : mq_open(%s)\n", name);
        return -1;
    }
    set_capacity(id, capacity);
    create_mq_mutex(row, id);
    return id;
}

int mq_send(int id, const void* buf, std::size_t len, unsigned prio) {
    msqid_ds ds{};
    if (!queue_exists(id, &ds)) {
        std::printf("Error0 : mq_send(%d)\n", id);
        return -1;
    }
    MqMutex* mutex = get_mptr_of_mutex(id);
    // The text buffer holds 4,056 bytes: a longer message is refused, never copied past it.
    if (prio > 31 || buf == nullptr || len == 0 || len > kMqMaxText || mutex == nullptr) {
        std::printf("Error1 : mq_send(%d)\n", id);
        return -1;
    }
    std::lock_guard lock(mutex->m);
    SysvMessage msg;
    // Turns priority round into a type: 31 becomes 1 and 0 becomes 32. The receiver takes the
    // lowest type first, so higher priorities leave first and equal ones in the order sent.
    msg.mtype = 32 - static_cast<long>(prio);
    std::memcpy(msg.mtext, buf, len);
    // IPC_NOWAIT matters because the mutex is held: a send waiting on a full queue would keep out
    // the receiver that has to empty it.
    return ::msgsnd(id, &msg, len, IPC_NOWAIT) == 0 ? 0 : -1;
}

long mq_receive(int id, void* buf, std::size_t len, unsigned* prio) {
    msqid_ds ds{};
    if (!queue_exists(id, &ds)) {
        std::printf("Error0 : mq_receive(%d)\n", id);
        return -1;
    }
    MqMutex* mutex = get_mptr_of_mutex(id);
    if (buf == nullptr || mutex == nullptr) {
        std::printf("Error1 : mq_receive(%d)\n", id);
        return -1;
    }
    std::lock_guard lock(mutex->m);
    SysvMessage msg;
    // Type -32 selects the lowest type up to 32. MSG_NOERROR cuts an overlong text; without it the
    // call would fail and leave that message in the queue.
    ssize_t n = ::msgrcv(id, &msg, kMqMaxText, -32, IPC_NOWAIT | MSG_NOERROR);
    // An empty queue ends here too, so -1 does not by itself mean a fault.
    if (n < 0) return -1;
    // Never past the caller's buffer: a longer message is cut to its length.
    std::size_t copy = static_cast<std::size_t>(n) < len ? static_cast<std::size_t>(n) : len;
    std::memcpy(buf, msg.mtext, copy);
    // Undoes the sender's mapping: type 1 gives priority 31 again.
    if (prio != nullptr) *prio = static_cast<unsigned>(32 - msg.mtype);
    return static_cast<long>(copy);
}

int mq_close(int /*id*/) { return -1; }
int mq_unlink(const char* /*name*/) { return -1; }
int mq_destroy(int /*id*/) { return -1; }

int mq_getattr(int id, MqAttr* attr) {
    msqid_ds ds{};
    int rc = ::msgctl(id, IPC_STAT, &ds);
    // Only the message count is filled in; the caller's other fields stay as they were.
    if (rc == 0 && attr != nullptr) attr->mq_curmsgs = static_cast<std::int32_t>(ds.msg_qnum);
    return rc;
}

int mq_setattr(int id, const MqAttr* new_attr, MqAttr* old_attr) {
    msqid_ds ds{};
    int rc = ::msgctl(id, IPC_STAT, &ds);
    if (rc != 0) return rc;
    // Read before the change below, and delivered even if that change is then refused.
    if (old_attr != nullptr) old_attr->mq_curmsgs = static_cast<std::int32_t>(ds.msg_qnum);
    if (new_attr != nullptr && new_attr->mq_maxmsg > 0 && new_attr->mq_msgsize > 0) {
        // Unlike mq_open(), this does not retry with the host's limit; a refused capacity is
        // returned as -1.
        ds.msg_qbytes = static_cast<msglen_t>(std::int64_t{new_attr->mq_maxmsg} * new_attr->mq_msgsize);
        rc = ::msgctl(id, IPC_SET, &ds);
    }
    return rc;
}

int call_mq_open(const char* name, bool nonblock, std::int32_t maxmsg, std::int32_t msgsize) {
    MqAttr attr{0, maxmsg, msgsize, 0};
    int flags = kMqOpenCreateReadWrite | (nonblock ? kMqOpenNonBlock : 0);
    return mq_open(name, flags, 0, &attr);
}

}  // namespace cslink
