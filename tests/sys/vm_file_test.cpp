/*
 * Runs the board's file calls and USB checks against a throwaway directory used as the board's
 * root, and compares results, errno, file state and log lines. SetUp installs fake read, write and
 * sleep hooks; a test sets the g_ variables, makes a call and reads the call count and pauses back
 * from them. These variables and the hooks are process-wide, so tests rely on SetUp for a clean
 * start. Reading the log with take() also empties it, so the retry tests call it once beforehand
 * to drop earlier lines.
 */
#include "sys/vm_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/root.h"
#include "platform/shell.h"
#include "sys/app_services.h"
#include "sys/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Fake system calls: the first `fail_calls` calls fail with EIO, later ones go to the system
// with at most `max_chunk` bytes each.
int g_calls = 0;
int g_fail_calls = 0;
std::size_t g_max_chunk = 0;
// The pauses asked for, in milliseconds. Nothing really sleeps, so a hundred pauses of 100 ms cost
// no time.
std::vector<unsigned> g_sleeps;

ssize_t fake_read(int fd, void* buf, std::size_t n) {
    // Failing calls are counted too: with g_fail_calls at 50, calls 1 to 50 fail and call 51 is
    // the first to reach the system.
    if (++g_calls <= g_fail_calls) {
        errno = EIO;
        return -1;
    }
    // g_max_chunk plays no part here; only writes are cut short.
    return ::read(fd, buf, n);
}
ssize_t fake_write(int fd, const void* buf, std::size_t n) {
    if (++g_calls <= g_fail_calls) {
        errno = EIO;
        return -1;
    }
    // 0 means no limit. With a limit of 3, a caller that carries on after short counts writes 20
    // bytes as six calls of 3 and one of 2.
    return ::write(fd, buf, g_max_chunk ? std::min(n, g_max_chunk) : n);
}
void fake_msleep(unsigned ms) { g_sleeps.push_back(ms); }

class VmFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vmfile.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "mnt/nand21");
        fs::create_directories(root_ / "sim");
        ASSERT_TRUE(platform::set_root(root_));
        // The expected log lines start with this count, padded to "000042]".
        vm_timer_ticks = 42;
        g_calls = g_fail_calls = 0;
        g_max_chunk = 0;
        g_sleeps.clear();
        install_app_services({nullptr, nullptr, fake_msleep, nullptr});
        sys::install_file_io({fake_read, fake_write});
    }
    void TearDown() override {
        // The hooks outlive the fixture object, so the fakes are taken out before another test
        // runs in this process.
        sys::install_file_io({});
        install_app_services({});
        vm_timer_ticks = 0;
        fs::remove_all(root_);
    }
    // n copies of a log line printed with the descriptor, and the lines after them.
    static std::vector<std::string> lines(int n, const char* fmt, int fd, int a = 0, int b = 0) {
        char buf[128];
        // printf ignores arguments the format does not use, so formats that print only the
        // descriptor work here as well.
        std::snprintf(buf, sizeof buf, fmt, fd, a, b);
        return std::vector<std::string>(static_cast<std::size_t>(n), buf);
    }
    static std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // Appending an absolute path would replace root_, so the leading slash is dropped first:
    // "/mnt/nand21/7.usr" becomes root_/mnt/nand21/7.usr.
    fs::path host(const char* board) const { return root_ / fs::path(board).relative_path(); }
    void put(const char* board, const std::string& text, mode_t mode = 0644) const {
        // The temporary stream closes at the end of this statement, so the text is written before
        // the chmod, which sets the exact mode whatever the umask is.
        std::ofstream(host(board)) << text;
        ::chmod(host(board).c_str(), mode);
    }
    // A missing file also reads as "", so existence has to be checked separately.
    std::string slurp(const char* board) const {
        std::ifstream in(host(board));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Permission bits without the file type; 0 when the file is missing.
    mode_t mode(const char* board) const {
        struct stat st{};
        return ::stat(host(board).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    fs::path root_;
    test::LogCapture log_;
};

TEST_F(VmFile, OpenFlagsAndModes) {
    struct Case {
        const char* what;
        bool exists;
        int flags;
        bool opens;
        std::string contents_after;
        mode_t mode_after;
    };
    // The first and third rows differ only in O_APPEND: without it, the old contents and the 0600
    // mode are both replaced, although no row passes O_TRUNC.
    const Case kCases[] = {
        {"read-write-create starts a fresh file", true, O_RDWR | O_CREAT, true, "", 0644},
        {"read-write keeps contents and mode", true, O_RDWR, true, "old", 0600},
        {"read-write-create-append is not the fresh-file case", true, O_RDWR | O_CREAT | O_APPEND, true, "old", 0600},
        {"new file is 0644", false, O_WRONLY | O_CREAT, true, "", 0644},
        {"missing file read-only fails, nothing created", false, O_RDONLY, false, "", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const char* path = "/mnt/nand21/7.usr";
        // Each row starts without the file the previous row left; otherwise the "new file" row
        // would open an existing one.
        fs::remove(host(path));
        if (c.exists) put(path, "old", 0600);
        const int fd = VmFileOpen(path, c.flags);
        EXPECT_EQ(fd >= 0, c.opens);
        if (fd >= 0) VmFileClose(fd);
        EXPECT_EQ(fs::exists(host(path)), c.exists || c.opens);
        if (fs::exists(host(path))) {
            EXPECT_EQ(slurp(path), c.contents_after);
            EXPECT_EQ(mode(path), c.mode_after);
        }
    }
    EXPECT_EQ(VmFileOpen(nullptr, O_RDONLY), -1);
}

TEST_F(VmFile, BoardPathsStayInsideTheRoot) {
    // Two of the four ".." lead from /mnt/nand21 to the board's root; the other two must stop
    // there instead of climbing into the host's directories.
    const int fd = VmFileOpen("/mnt/nand21/../../../../x.pre", O_RDWR | O_CREAT);
    ASSERT_GE(fd, 0);
    VmFileClose(fd);
    EXPECT_TRUE(fs::exists(root_ / "x.pre"));
}

TEST_F(VmFile, ReadRetries) {
    struct Case {
        const char* what;
        int fail_calls;
        int want_result;
        int want_calls;
    };
    // The limit is 51 calls: 50 failures still leave one attempt that can succeed, while 1000
    // failures use them all up.
    const Case kCases[] = {
        {"first read succeeds", 0, 5, 1},
        {"succeeds on the last attempt", 50, 5, 51},
        {"fails 51 times", 1000, -1, 51},
    };
    put("/mnt/nand21/1.usr", "hello");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const int fd = VmFileOpen("/mnt/nand21/1.usr", O_RDONLY);
        ASSERT_GE(fd, 0);
        g_calls = 0;
        g_fail_calls = c.fail_calls;
        char buf[16];
        errno = 0;
        log_.take();
        EXPECT_EQ(VmFileRead(fd, sizeof buf, buf), c.want_result);
        // Saved at once, because the checks and the log calls below may change errno.
        const int err = errno;
        EXPECT_EQ(g_calls, c.want_calls);
        // One line per failed call, so 0, 50 or 51 of them; the 5 is EIO. Giving up adds one
        // closing line.
        auto want_log = lines(std::min(c.fail_calls, 51), "000042] [%d] read Error[5][-1]\r\n", fd);
        if (c.want_result < 0) want_log = concat(want_log, lines(1, "[%d] Error VmFileRead\r\n", fd));
        EXPECT_EQ(log_.take(), want_log);
        if (c.want_result < 0) {
            EXPECT_EQ(err, EIO);
        } else {
            g_calls = 0;
            g_fail_calls = 0;
            EXPECT_EQ(VmFileRead(fd, sizeof buf, buf), 0) << "end of file, no retry";
            EXPECT_EQ(g_calls, 1);
        }
        VmFileClose(fd);
    }
    char buf[4];
    EXPECT_EQ(VmFileRead(0, -1, buf), -1) << "a negative length never reaches the system";
}

TEST_F(VmFile, SlowReadPausesThroughTheHook) {
    put("/mnt/nand21/2.usr", "abc");
    const int fd = VmFileOpen("/mnt/nand21/2.usr", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8];
    // More failures than the call makes attempts, so none gets through.
    g_fail_calls = 1000;
    log_.take();
    EXPECT_EQ(VmUmsFileRead(fd, sizeof buf, buf), -1);
    EXPECT_EQ(g_calls, 101);
    EXPECT_EQ(log_.take(), concat(lines(101, "000042] [%d] Error[5][-1]\r\n", fd),
                                        lines(1, "000042] [%d] VmUmsFileRead Error[5][-1]\r\n", fd)));
    // 101 attempts have 100 gaps between them.
    EXPECT_EQ(g_sleeps, std::vector<unsigned>(100, 100)) << "100 ms between attempts, none after the last";

    g_calls = 0;
    g_fail_calls = 3;
    g_sleeps.clear();
    // The fake failures never touched the descriptor, so the fourth call still reads from offset
    // 0.
    EXPECT_EQ(VmUmsFileRead(fd, sizeof buf, buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // This 3 counts the failed calls; the 3 above is the length of the file.
    EXPECT_EQ(g_sleeps.size(), 3u);
    VmFileClose(fd);
}

TEST_F(VmFile, WriteContinuesAndGivesUp) {
    const std::string data = "0123456789abcdefghij";
    struct Case {
        const char* what;
        int fail_calls;
        std::size_t max_chunk;
        int length;
        int want;
        std::string file_after;
        int want_calls;
    };
    // Failed and partial calls share one limit of 51. Five failures and one full write make 6
    // calls; at one byte per call, 51 calls leave the last of 52 bytes unwritten, and the result
    // is -1.
    const Case kCases[] = {
        {"whole write", 0, 0, 20, 20, data, 1},
        {"partial writes continue", 0, 3, 20, 20, data, 7},
        {"failures then success", 5, 0, 20, 20, data, 6},
        {"51 calls of 1 byte is not enough for 52", 0, 1, 52, -1, "", 51},
        {"every call fails", 1000, 0, 20, -1, "", 51},
        {"zero length: no call", 0, 0, 0, 0, "", 0},
        {"negative length: no call", 0, 0, -4, -1, "", 0},
    };
    const std::string big(52, 'z');
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // These flags start a fresh file, so no row sees bytes from the row before.
        const int fd = VmFileOpen("/mnt/nand21/3.usr", O_RDWR | O_CREAT);
        ASSERT_GE(fd, 0);
        g_calls = 0;
        g_fail_calls = c.fail_calls;
        g_max_chunk = c.max_chunk;
        // data holds only 20 bytes; the 52-byte row needs the longer source, or the write would
        // read past its end.
        const char* src = c.length > 20 ? big.data() : data.data();
        log_.take();
        EXPECT_EQ(VmFileWrite(fd, c.length, src), c.want);
        EXPECT_EQ(g_calls, c.want_calls);
        EXPECT_EQ(log_.take(), lines(std::min(c.fail_calls, 51), "000042] [%d] write Error[5][0]\r\n", fd));
        VmFileClose(fd);
        // A write that gives up may leave part of the data behind, so contents are compared only
        // after success.
        if (c.want > 0) {
            EXPECT_EQ(slurp("/mnt/nand21/3.usr"), c.file_after);
        }
    }
}

TEST_F(VmFile, TickStampIsTheWholeCount) {
    // Past 2^31 ticks (248 days) the stamp must not turn negative where long is 32 bits.
    vm_timer_ticks = 0xFFFFFFFFu;
    const int fd = VmFileOpen("/mnt/nand21/5.usr", O_RDWR | O_CREAT);
    ASSERT_GE(fd, 0);
    // The stamp shows only in an error line, so one failure is forced; the second call then writes
    // both bytes.
    g_fail_calls = 1;
    log_.take();
    EXPECT_EQ(VmFileWrite(fd, 2, "ab"), 2);
    EXPECT_EQ(log_.take(), lines(1, "4294967295] [%d] write Error[5][0]\r\n", fd));
    VmFileClose(fd);
}

TEST_F(VmFile, SeekRemoveRename) {
    put("/mnt/nand21/4.usr", "12345", 0600);
    const int fd = VmFileOpen("/mnt/nand21/4.usr", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(VmFileSeek(fd, 0, SEEK_END), 5) << "a seek of 0 from the end is the size";
    EXPECT_EQ(VmFileSeek(fd, -10, SEEK_SET), -1);
    VmFileClose(fd);

    EXPECT_EQ(VmFileRename("/mnt/nand21/4.usr", "/mnt/nand21/5.usr"), 0);
    EXPECT_EQ(slurp("/mnt/nand21/5.usr"), "12345");
    EXPECT_EQ(mode("/mnt/nand21/5.usr"), 0600u) << "modes are left alone";
    // The first rename took 4.usr away, so there is no source left.
    EXPECT_LT(VmFileRename("/mnt/nand21/4.usr", "/mnt/nand21/6.usr"), 0);

    EXPECT_EQ(VmFileRemove("/mnt/nand21/5.usr"), 0);
    EXPECT_FALSE(fs::exists(host("/mnt/nand21/5.usr")));
    EXPECT_LT(VmFileRemove("/mnt/nand21/5.usr"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(VmFileRemove(nullptr), -1);
    EXPECT_EQ(VmFileRename(nullptr, "/x"), -1);
}

TEST_F(VmFile, UsbMountFollowsTheBoardsMountTable) {
    fs::create_directories(root_ / "mnt/usb");
    fs::create_directories(root_ / "sim/usb");  // a stick in the port
    // Both directories exist already, yet the answer is 0: the mount table decides, not the
    // directories.
    EXPECT_EQ(check_usb_mount(), 0) << "the NAND partitions are no stick";
    const auto unmounted_log = log_.take();
    EXPECT_EQ(unmounted_log.size(), 7u);
    EXPECT_EQ(unmounted_log.at(2), "mount :: /dev/mtdblock3 /mnt/nand1 yaffs2 rw 0 0\r\n");
    ASSERT_EQ(platform::shell_mount_usb(), 0);
    EXPECT_EQ(check_usb_mount(), 1);
    const auto log = log_.take();
    // The seven lines from before, the new /dev/sda entry and the closing "found" line.
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[7], "mount :: /dev/sda /mnt/usb vfat rw 0 0\r\n");
    EXPECT_EQ(log[8], "found mount table for /dev/sda\r\n");
    ASSERT_EQ(platform::shell_umount_usb(), 0);
    EXPECT_EQ(check_usb_mount(), 0);
}

TEST_F(VmFile, UsbStorageProbe) {
    EXPECT_EQ(check_usb_storage(), 1);
    EXPECT_EQ(log_.take(), std::vector<std::string>{"file open fail!!\r\n"});
    fs::create_directories(root_ / "proc/scsi");
    // An empty file is enough. Here 0 means found and 1 means missing, the reverse of
    // check_usb_mount.
    std::ofstream(root_ / "proc/scsi/usb-storage") << "";
    EXPECT_EQ(check_usb_storage(), 0);
}

}  // namespace
