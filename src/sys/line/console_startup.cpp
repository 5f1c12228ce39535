#include "sys/line/console_startup.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <semaphore>

#include "platform/shell.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/data_socket.h"
#include "sys/line/line_driver.h"
#include "sys/line/line_multiplexer.h"
#include "sys/line/remote_lines.h"

std::atomic<int> g_CntWaitInitComp{0};
std::atomic<int> g_CntWaitDspDetect{0};
int qMainControl = 0;
long qTypeMainControl = 0;
int g_siMaxCall = 0;

namespace {

struct DefaultLine {
    bool print;
    int line;
    std::uint32_t bytes;
};
constexpr DefaultLine kDefaultLines[] = {
    {true, 0, 16384}, {false, 0, 1024}, {true, 1, 32768}, {true, 2, 16384}, {true, 3, 32768},
};
constexpr int kInitCompPosts = 2;
constexpr int kDspDetectPosts = 4;
constexpr int kSettleMs = 1000;
constexpr int kRepostMs = 100;
constexpr int kPlatformId = 12;

// Made once and kept for the life of the process: a waiter that comes late still finds them.
std::counting_semaphore<> smInitComp{0};
std::counting_semaphore<> smDspDetect{0};

// Init_Task's owner: UartInit starts it (joining an earlier one that has ended); the board's
// stop, the console's shutdown and the alternative start-up's stop set the flag and join it.
std::mutex g_init_lock;
std::atomic<bool> g_init_stop{false};     // read by Init_Task between its steps
std::atomic<bool> g_started{false};
platform::OwnedThread tskINIT;            // guarded by g_init_lock

void stop_and_join_init_task() {
    std::lock_guard g(g_init_lock);
    g_init_stop = true;
    tskINIT.stop();
}

// Sleeps in short slices; false when told to stop.
bool sleep_unless_stopped(int ms) {
    for (int left = ms; left > 0; left -= 10) {
        if (g_init_stop) return false;
        vm_DataSleep(std::min(left, 10));
    }
    return !g_init_stop;
}

void Init_Task() {
    setthreadname("Init_Task");
    // The host-wide queue limit is not the board's to raise: journaled only.
    platform::shell_proc_sys_write("/proc/sys/kernel/msgmni", "32");
    g_CntWaitInitComp = 0;
    g_CntWaitDspDetect = 0;
    COMM_Initialize();
    LI_PrnInitialize();
    LI_InpInitialize();
    LMON_Initialize();
    UL_OpenLineDefault();
    g_started = true;
    MNT_Initialize(nullptr);
    BULS_Initialize();
    smInitComp.release(kInitCompPosts);
    smDspDetect.release(kDspDetectPosts);
    if (sleep_unless_stopped(kSettleMs)) {
        while (g_CntWaitInitComp > 0 || g_CntWaitDspDetect > 0) {
            if (g_CntWaitInitComp > 0) smInitComp.release();
            if (g_CntWaitDspDetect > 0) smDspDetect.release();
            if (!sleep_unless_stopped(kRepostMs)) break;
        }
    }
    // The board's Init_Task ends with a control message to a queue that was never made there;
    // queue id 0 here could be another program's queue, so nothing is sent.
    delthreadname(0);
}

}  // namespace

int UartInit() {
    std::lock_guard g(g_init_lock);
    tskINIT.join();  // a second start-up after the first has ended
    g_init_stop = false;
    return tskINIT.start({.name = "Init_Task"}, Init_Task, [] { g_init_stop = true; });
}

int WaitTaskStartEventNormal() {
    ++g_CntWaitInitComp;
    smInitComp.acquire();
    --g_CntWaitInitComp;
    return 0;
}

int WaitTaskStartEvent() {
    ++g_CntWaitDspDetect;
    smDspDetect.acquire();
    --g_CntWaitDspDetect;
    return 0;
}

int UL_OpenLineDefault() {
    int rc = 0;
    for (const auto& d : kDefaultLines) {
        rc = d.print ? LI_OpenPrint(d.line, kCommSerialLine, d.bytes, 1) : LI_OpenInput(d.line, kCommSerialLine, d.bytes, 1);
    }
    return rc;
}

int Application_Initialize() {
    const int id = kPlatformId;
    if (id == 12) {
        g_siMaxCall = 8;
    } else if (id == 15) {
        g_siMaxCall = 24;
    } else {
        std::printf("**** Invalid h/w platform, id -> %d ****\n", id);
        return -1;
    }
    std::printf("#####################################################\n"
                "#                                                   #\n"
                "#   vmboard voice-mail and auto-attendant board     #\n"
                "#                                                   #\n"
                "#####################################################\n");
    UartInit();
    const std::uint32_t key = seed_genMsgKey();
    qTypeMainControl = static_cast<long>(seed_genMsgType());
    qMainControl = sys::create_board_queue(key, 0);
    struct {
        long mtype;
        char mtext[1];
    } m{};
    for (;;) {
        if (msgrcv(qMainControl, &m, 1, qTypeMainControl, IPC_NOWAIT | MSG_NOERROR) == 1) {
            const auto code = static_cast<unsigned char>(m.mtext[0]);
            if (code == 3) {
                LI_ResetInput(0);
                std::printf("**** CTRL-C key pressed! Cancel application... ****\n");
                return 0;
            }
            if (code == 254) {
                stop_and_join_init_task();
                std::printf("**** Canceling terminated init_task... ****\n");
                return 0;
            }
        } else if (qMainControl < 0 || (errno != ENOMSG && errno != EINTR)) {
            return -1;
        }
        vm_DataSleep(10);
    }
}

namespace line {

void join_console_startup() { stop_and_join_init_task(); }

void console_shutdown() {
    stop_and_join_init_task();
    lmon_shutdown();
    close_all_lines();
    // The maintenance thread sees its lines closed, leaves its login or session and stops.
    MNT_Shutdown();
    comm_shutdown();
    g_started = false;
}

bool console_started() { return g_started; }

}  // namespace line
