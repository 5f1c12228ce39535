/*
 * Tests a name/value store that works on an image in memory and saves it to two files, config1 and
 * config2, in turn. A load checks each file's CRC and generation, takes the newer usable one, and
 * erases damaged files before asking for a restart. The fixture gives each test its own root and
 * replaces the watchdog, sleep and restart hooks with recording or throwing fakes. Helpers build
 * file images byte by byte, and config_store_forget drops the image so that the next call loads
 * from disk, as after a restart.
 */
#include "sys/config_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/root.h"
#include "sys/log_capture.h"
#include "sys/app_services.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct RestartRequested {
    std::string cause;
};
// The throw unwinds out of the store call that asked for the restart, so a test can catch it and
// go on using the store in the same process.
[[noreturn]] void throwing_restart(const char* cause) { throw RestartRequested{cause}; }

// Disable and enable share one list, so a test sees their order as well as their number.
std::vector<std::string> g_watchdog_calls;
void fake_wd_disable() { g_watchdog_calls.push_back("disable"); }
void fake_wd_enable() { g_watchdog_calls.push_back("enable"); }
std::vector<unsigned> g_sleeps;
void fake_msleep(unsigned ms) { g_sleeps.push_back(ms); }

// Builds a configuration file the way the board writes one, for load fixtures.
struct Entry {
    // Stored with their terminators, and each length goes into one byte, so neither may exceed 254
    // characters.
    std::string name, value;
};
// Layout: CRC in bytes 0-1, generation in bytes 2-3, low byte first, then the entries. An entry is
// a 4-byte header (name length, value length, two zeros) followed by both strings. {"A", "1"}
// becomes 02 02 00 00 'A' 00 '1' 00 at offset 4, which puts the end header at 12. The entries must
// leave room for that header; the CRC stays FF FF until with_crc fills it in.
Bytes make_file(std::uint16_t gen, const std::vector<Entry>& entries) {
    Bytes f(kConfigFileSize, 0xFF);
    f[2] = static_cast<std::uint8_t>(gen);
    f[3] = static_cast<std::uint8_t>(gen >> 8);
    std::size_t p = 4;
    for (const auto& e : entries) {
        f[p] = static_cast<std::uint8_t>(e.name.size() + 1);
        f[p + 1] = static_cast<std::uint8_t>(e.value.size() + 1);
        f[p + 2] = f[p + 3] = 0;
        std::memcpy(&f[p + 4], e.name.c_str(), e.name.size() + 1);
        std::memcpy(&f[p + 4 + e.name.size() + 1], e.value.c_str(), e.value.size() + 1);
        p += 4 + e.name.size() + 1 + e.value.size() + 1;
    }
    // Four zero bytes end the list. Without them the 0xFF filler would be read as the next entry's
    // lengths.
    std::memset(&f[p], 0, 4);
    return f;
}
// The sum covers everything from byte 2 to the end, filler included, so this must be the last
// step: a byte changed afterwards makes the file count as damaged.
Bytes with_crc(Bytes f) {
    const std::uint16_t crc = EccCrc16(0, f.data() + 2, f.size() - 2);
    f[0] = static_cast<std::uint8_t>(crc);
    f[1] = static_cast<std::uint8_t>(crc >> 8);
    return f;
}
// Holds the single setting A, whose value tells the tests which file was loaded.
Bytes valid_file(std::uint16_t gen, const std::string& a) { return with_crc(make_file(gen, {{"A", a}})); }
Bytes damaged_file(std::uint16_t gen, const std::string& a) {
    Bytes f = valid_file(gen, a);
    // For the short values used here byte 100 lies in the filler: with "one" the end header is
    // over at byte 18. Generation and entries still read correctly, and only the CRC gives the
    // damage away.
    f[100] ^= 0x01;
    return f;
}
// The erased state: all 0xFF, which a load treats as holding no settings and not as damage.
Bytes blank_file() { return Bytes(kConfigFileSize, 0xFF); }

// Gives each test an empty board root and a store that has loaded nothing. Tests place files with
// put(), trigger the load through get() or names(), and compare the files through read().
class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/cfgstore.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "home");
        // The simulated platform's journal is read from here; the configuration files live in
        // home.
        fs::create_directories(root_ / "sim");
        ASSERT_TRUE(platform::set_root(root_));
        g_watchdog_calls.clear();
        g_sleeps.clear();
        // The null fourth hook keeps its default.
        install_app_services({fake_wd_disable, fake_wd_enable, fake_msleep, nullptr});
        sys::set_config_restart_hook(throwing_restart);
        // Drops an image left from an earlier root, so the first call of the test loads from this
        // one.
        sys::config_store_forget();
    }
    void TearDown() override {
        sys::config_store_forget();
        // Null hands restarts back to the platform, which ends the process.
        sys::set_config_restart_hook(nullptr);
        install_app_services({});
        fs::remove_all(root_);
    }

    fs::path file(int which) const { return root_ / "home" / ("config" + std::to_string(which)); }
    // Replaces the whole file; opening the stream truncates what was there.
    void put(int which, const Bytes& b) const {
        std::ofstream(file(which), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // An absent file gives nullopt, so tests can tell it from one that exists but is empty.
    std::optional<Bytes> read(int which) const {
        std::ifstream in(file(which), std::ios::binary);
        if (!in) return std::nullopt;
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Folds a failure into the text, so one comparison covers both outcomes: an absent name reads
    // as "<2>". The buffer has room for the longest value, 99 characters.
    std::string get(const char* name) const {
        char buf[128];
        int rc = ConfigGetParam(name, buf, sizeof buf);
        return rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        char buf[128];
        // Positions count from 1, and the first failing one ends the list.
        for (int n = 1; ConfigGetParamName(n, buf, sizeof buf) == 0; ++n) out.emplace_back(buf);
        return out;
    }

    fs::path root_;
    // take() returns the messages captured so far and empties the list, so a second call shows
    // only what came later.
    test::LogCapture log_;
};

// Builds an expected log line. A format that uses only the first argument may leave b out, since
// snprintf ignores surplus arguments.
std::string printed(const char* fmt, int a, unsigned b = 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

TEST(EccCrc16, KermitCheckValueAndChaining) {
    const auto* d = reinterpret_cast<const std::uint8_t*>("123456789");
    // 0x2189 is the published check value of this CRC for the nine digits.
    EXPECT_EQ(EccCrc16(0, d, 9), 0x2189);
    // A result can be passed back as the start value, so summing 4 bytes and then 5 equals summing
    // all 9; a length of 0 returns the start unchanged.
    EXPECT_EQ(EccCrc16(EccCrc16(0, d, 4), d + 4, 5), 0x2189);
    EXPECT_EQ(EccCrc16(0x1234, d, 0), 0x1234);
}

// The rule itself, a bit at a time, against the store's CRC over every length up to a few
// steps of eight bytes, every alignment and several start values.
TEST(EccCrc16, AgreesWithTheBitwiseRule) {
    // Works from the low bit up, so the polynomial 0x1021 appears reversed as 0x8408. Starting
    // from 0, the byte 0x01 gives 0x8408 after the first shift and 0x1189 after the eighth.
    auto bitwise = [](std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ 0x8408 : crc >> 1);
        }
        return crc;
    };
    // The 8 spare bytes leave room for the shifted starts: the longest run ends at 3 + 8190 =
    // 8193.
    Bytes data(8192 + 8);
    std::uint32_t x = 12345;
    // A fixed seed makes the same data on every run, so a failure can be repeated.
    for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    for (std::uint16_t start : {0x0000, 0xFFFF, 0x8408, 0x1234}) {
        for (std::size_t at = 0; at < 8; ++at) {
            // Lengths up to 40 cover no whole step of eight up to five, with each possible
            // remainder.
            for (std::size_t n = 0; n <= 40; ++n) {
                SCOPED_TRACE(::testing::Message() << start << " " << at << " " << n);
                ASSERT_EQ(EccCrc16(start, data.data() + at, n), bitwise(start, data.data() + at, n));
            }
        }
        // 8190 is what the CRC covers in an 8192-byte file, here from an odd offset.
        EXPECT_EQ(EccCrc16(start, data.data() + 3, 8190), bitwise(start, data.data() + 3, 8190));
    }
}

// A failed invariant names the line of the check, not a line inside ASSERT.
TEST(ConfigAssert, ReportsTheFailedChecksLine) {
    // Forked, not executed again: an emulated target's binary cannot be run by execv.
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT(0x100 | 1);  // a nonzero low byte returns
    // Must stay directly above the death test: the expected message carries that line's number.
    const int line = __LINE__ + 1;
    // 0x100 is nonzero as an int, but its low byte is 0, and the low byte alone decides.
    EXPECT_DEATH(ASSERT(0x100), "configparam:" + std::to_string(line) + ": ASSERT: Assertion `0' failed\\.");
}

TEST_F(ConfigStore, FirstCommitFromBlankWritesTheGoldenFile) {
    ASSERT_EQ(ConfigSetParam("A", "1"), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    std::ifstream in(TEST_FIXTURES_DIR "/config_a1_gen5.bin", std::ios::binary);
    const Bytes golden(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(golden.size(), kConfigFileSize);
    // Compares every byte, so the CRC, generation, padding and filler are all pinned, not just the
    // entry.
    EXPECT_EQ(read(1), golden);
    EXPECT_FALSE(read(2)) << "only the file not loaded last is written";
    struct stat st{};
    ASSERT_EQ(::stat(file(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The watchdog is off while the file is written and on again afterwards.
    EXPECT_EQ(g_watchdog_calls, (std::vector<std::string>{"disable", "enable"}));
}

TEST_F(ConfigStore, SettingsSurviveRestartsAndFilesAlternate) {
    ASSERT_EQ(ConfigSetParam("IF0IPADDRESS", "10.1.1.20"), 0);
    ASSERT_EQ(ConfigCommit(), 0);  // config1, generation 5
    ASSERT_EQ(ConfigSetParam("RESETCAUSE", "33"), 0);
    ASSERT_EQ(ConfigCommit(), 0);  // config2, generation 6
    // Forces the next get() to choose between the two files on disk, as a real restart would.
    sys::config_store_forget();
    EXPECT_EQ(get("IF0IPADDRESS"), "10.1.1.20");
    EXPECT_EQ(get("RESETCAUSE"), "33");
    // Byte 2 is the low half of the generation, enough to tell these small numbers apart.
    EXPECT_EQ((*read(1))[2], 5);
    EXPECT_EQ((*read(2))[2], 6);
    ASSERT_EQ(ConfigSetParam("RESETCAUSE", "NO"), 0);
    ASSERT_EQ(ConfigCommit(), 0);  // back to config1, generation 7
    sys::config_store_forget();
    EXPECT_EQ(get("RESETCAUSE"), "NO");
    EXPECT_EQ((*read(1))[2], 7);
}

TEST_F(ConfigStore, UnchangedImageIsNotWritten) {
    ASSERT_EQ(ConfigSetParam("A", "1"), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    EXPECT_EQ(ConfigSetParam("A", "1"), 0);
    EXPECT_EQ(ConfigSetParam("NOSUCH", ""), 0) << "deleting an absent name is not a change";
    EXPECT_EQ(ConfigCommit(), 0);
    // config2 would be the next target, so its absence shows that the second commit wrote nothing.
    EXPECT_FALSE(read(2));
    // Two commits, two pairs: the watchdog is switched even when there is nothing to write.
    EXPECT_EQ(g_watchdog_calls, (std::vector<std::string>{"disable", "enable", "disable", "enable"}));
}

TEST_F(ConfigStore, GetSetLimits) {
    // 99 characters and a terminator make 100 bytes, the most a name or value may take.
    const std::string s99(99, 'x'), s100(100, 'x');
    struct Case {
        const char* what;
        std::string name, value;
        int want;
    };
    const Case kCases[] = {
        {"99-character name", s99, "v", 0},
        {"99-character value", "N99", s99, 0},
        {"100-character name", s100, "v", 3},
        {"100-character value", "N100", s100, 3},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ConfigSetParam(c.name.c_str(), c.value.c_str()), c.want);
    }
    EXPECT_EQ(get("N99"), s99);
    EXPECT_EQ(get(s99.c_str()), "v");
    EXPECT_EQ(get("N100"), "<2>");

    ASSERT_EQ(ConfigSetParam("FIVE", "abcde"), 0);
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // The size must be greater than the text with its terminator: "abcde" takes 6 bytes, so 6 is
    // refused and 7 accepted.
    EXPECT_EQ(ConfigGetParam("FIVE", buf, 6), 4);
    EXPECT_EQ(buf[0], '#') << "a too small buffer stays untouched";
    EXPECT_EQ(ConfigGetParam("FIVE", buf, 7), 0);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(ConfigGetParam("five", buf, 7), 2) << "names are case-sensitive";

    // FIVE is third because the two 99-character cases came first and the refused ones added
    // nothing.
    EXPECT_EQ(ConfigGetParamName(3, buf, 5), 4) << "\"FIVE\" needs more than 5 bytes";
    EXPECT_EQ(ConfigGetParamName(3, buf, 6), 0);
    EXPECT_STREQ(buf, "FIVE");
}

TEST_F(ConfigStore, ChangingOrDeletingMovesEntries) {
    ASSERT_EQ(ConfigSetParam("A", std::string(99, 'a').c_str()), 0);
    ASSERT_EQ(ConfigSetParam("B", "1"), 0);
    ASSERT_EQ(ConfigSetParam("C", "1"), 0);
    // A changed setting is removed and added again at the end, so B and C move up and A becomes
    // the last.
    ASSERT_EQ(ConfigSetParam("A", "short"), 0) << "replacing a 99-character value";
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(get("A"), "short");
    char buf[8];
    EXPECT_EQ(ConfigGetParamName(4, buf, sizeof buf), 2);
    // Positions start at 1, so 0 is answered like one past the end.
    EXPECT_EQ(ConfigGetParamName(0, buf, sizeof buf), 2);
    // An empty value deletes the entry and closes the gap.
    EXPECT_EQ(ConfigSetParam("C", ""), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(get("C"), "<2>");
    ASSERT_EQ(ConfigCommit(), 0);
    sys::config_store_forget();
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "A"}));
}

// Entries "K00".."K74" with 99-character values take 108 bytes each: the end header then
// sits at 4 + 75 * 108 = 8104, and a further entry needs 8104 + name + value + 10 bytes.
void fill_to_8104() {
    const std::string v(99, 'v');
    for (int i = 0; i < 75; ++i) {
        // Room for K, two digits and the terminator, so i has to stay below 100.
        char name[4];
        std::snprintf(name, sizeof name, "K%02d", i);
        // A failure here leaves only this helper; the calling test carries on.
        ASSERT_EQ(ConfigSetParam(name, v.c_str()), 0) << name;
    }
}

TEST_F(ConfigStore, FullStoreBoundary) {
    fill_to_8104();
    // The 10 extra bytes are the entry's header (4), two terminators (2) and the new end header
    // (4). With 77 characters: 8104 + 1 + 77 + 10 = 8192, and the total must stay below that.
    EXPECT_EQ(ConfigSetParam("Z", std::string(77, 'z').c_str()), 1) << "needs 8192: full";
    EXPECT_EQ(get("Z"), "<2>");
    EXPECT_EQ(ConfigSetParam("Z", std::string(76, 'z').c_str()), 0) << "needs 8191: fits";
    ASSERT_EQ(ConfigCommit(), 0);
    sys::config_store_forget();
    EXPECT_EQ(get("Z"), std::string(76, 'z'));
    EXPECT_EQ(get("K00"), std::string(99, 'v'));
    EXPECT_EQ(names().size(), 76u);
}

TEST_F(ConfigStore, ReplacingInAFullStoreKeepsTheOldValue) {
    fill_to_8104();
    ASSERT_EQ(ConfigSetParam("Z", std::string(76, 'z').c_str()), 0);  // end header at 8187
    // Without its old 83-byte entry, "Z" with v characters needs 8187 - 83 + 1 + v + 10.
    EXPECT_EQ(ConfigSetParam("Z", std::string(77, 'y').c_str()), 1);
    // The sum came to 8187 - 83 + 1 + 77 + 10 = 8192, one too many. The refusal must come without
    // losing the old entry, although a replacement normally removes it.
    EXPECT_EQ(get("Z"), std::string(76, 'z'));
    EXPECT_EQ(names().size(), 76u);
    EXPECT_EQ(ConfigSetParam("Z", std::string(76, 'y').c_str()), 0) << "needs exactly 8191";
    EXPECT_EQ(get("Z"), std::string(76, 'y'));
}

TEST_F(ConfigStore, ThreadsShareTheStore) {
    // The main, web and console threads all set, read, list and commit.
    install_app_services({nullptr, nullptr, fake_msleep, nullptr});  // the fakes record unguarded
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([t] {
            char name[8], value[8], buf[128];
            for (int i = 0; i < 200; ++i) {
                // i % 20 gives each thread 20 names of its own, so the three end with 60 entries
                // and later rounds replace earlier values.
                std::snprintf(name, sizeof name, "T%d_%d", t, i % 20);
                std::snprintf(value, sizeof value, "%d", i);
                ConfigSetParam(name, value);
                ConfigGetParam(name, buf, sizeof buf);
                // Asks for positions 1 to 30, some of which may not exist yet; what matters is
                // that listing runs alongside the changes.
                ConfigGetParamName(i % 30 + 1, buf, sizeof buf);
                if (i % 50 == 49) ConfigCommit();
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(ConfigCommit(), 0);
    sys::config_store_forget();
    EXPECT_EQ(names().size(), 60u);
    // Name 19 is set at i = 19, 39 and so on, last at 199.
    EXPECT_EQ(get("T2_19"), "199");
}

TEST_F(ConfigStore, GenerationWrapsAfterFEFE) {
    put(1, valid_file(0xFEFE, "old"));
    ASSERT_EQ(ConfigSetParam("A", "new"), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    const Bytes f2 = *read(2);
    // File 1 was loaded, so the commit goes to file 2. The generation after 0xFEFE is 4, not
    // 0xFEFF or 0.
    EXPECT_EQ(f2[2] | (f2[3] << 8), 4);
    sys::config_store_forget();
    EXPECT_EQ(get("A"), "new") << "generation 4 after 0xFEFE wins";
}

TEST_F(ConfigStore, FailedCommitKeepsTheChangesForALaterOne) {
    struct Case {
        const char* what;
        // Plain function pointers, so the lambdas below cannot capture; what they share has to be
        // static.
        void (*break_it)(const fs::path& target);
        void (*mend_it)(const fs::path& target);
        const char* log;
    };
    // Written by one lambda and read by the other, hence static.
    static rlimit saved;
    // A directory in the target's place makes the open fail with EISDIR, which is 21 on Linux.
    const Case kCases[] = {
        {"target cannot be opened", [](const fs::path& t) { fs::create_directory(t); },
         [](const fs::path& t) { fs::remove(t); }, "-ConfigCommit: write error2=-21\n"},
        {"short write",
         [](const fs::path&) {
             ::signal(SIGXFSZ, SIG_IGN);
             ::getrlimit(RLIMIT_FSIZE, &saved);
             // Only the soft limit is lowered, so the process may raise it again. Writing past it
             // fails with EFBIG (27) once SIGXFSZ is ignored; unhandled, that signal would end the
             // process.
             rlimit small = saved;
             small.rlim_cur = 4096;
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         [](const fs::path&) { ::setrlimit(RLIMIT_FSIZE, &saved); }, "-ConfigCommit: write error2=-27\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        sys::config_store_forget();
        // remove_all also copes with a directory, and with both files gone the commit is bound to
        // target config1.
        fs::remove_all(file(1));
        fs::remove_all(file(2));
        ASSERT_EQ(ConfigSetParam("A", "1"), 0);
        c.break_it(file(1));
        log_.take();
        ::testing::internal::CaptureStdout();
        EXPECT_NE(ConfigCommit(), 0);
        // Mended before the checks, since the size limit holds for every file this process writes.
        c.mend_it(file(1));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.log) << "on the standard output";
        EXPECT_EQ(log_.take(), std::vector<std::string>{}) << "not through the logger";
        EXPECT_EQ(get("A"), "1") << "the image is not reloaded from the old files";
        EXPECT_EQ(ConfigCommit(), 0) << "still marked changed: written now";
        sys::config_store_forget();
        EXPECT_EQ(get("A"), "1");
    }
}

// Load conditions and generations: which file is loaded, which one is erased, and whether
// the board restarts. A repair never leaves a file that can win over the surviving one.
TEST_F(ConfigStore, LoadChoosesRepairsAndRestarts) {
    // An empty Bytes stands for a missing file; the loop below skips put() for it.
    const Bytes none;  // no file at all
    const Bytes short_file(100, 0x00);
    // The CRC is right but generation 3 is below the accepted range, so the file is passed over
    // without counting as damaged.
    Bytes unusable = with_crc(make_file(3, {{"A", "u"}}));
    // Each header written below claims 200 name and 51 value bytes, 255 with its own 4, so the
    // chain runs 4, 259, 514 and on past the end.
    Bytes past_end = make_file(5, {});
    // CRC right, but the entries never reach an end header inside the file.
    for (std::size_t p = 4; p + 4 < kConfigFileSize; p += 255) past_end[p] = 200, past_end[p + 1] = 51;
    past_end = with_crc(past_end);

    struct Case {
        const char* what;
        Bytes f1, f2;
        std::string want;       // value of A once loaded (after the restart, if any)
        std::set<int> damaged;  // files logged as damaged
        std::set<int> erased;   // files rewritten as erased, after which the board restarts
        int endless = 0;        // the CRC-valid file whose entry list never ends
    };
    // Only a CRC mismatch leads to a repair. Beside a usable file the damaged one alone is erased;
    // with no usable file both are, even if the other was blank. Missing, short, blank,
    // out-of-range and endless files are just not used. For generations, 4 counts as newer than
    // 0xFEFE whichever file holds it.
    const Case kCases[] = {
        {"both missing", none, none, "<2>", {}, {}},
        {"both short", short_file, short_file, "<2>", {}, {}},
        {"both blank", blank_file(), blank_file(), "<2>", {}, {}},
        {"only file 1 valid", valid_file(5, "one"), blank_file(), "one", {}, {}},
        {"only file 2 valid", none, valid_file(5, "two"), "two", {}, {}},
        {"newer generation wins", valid_file(6, "one"), valid_file(7, "two"), "two", {}, {}},
        {"older in file 2", valid_file(9, "one"), valid_file(8, "two"), "one", {}, {}},
        {"equal generations: file 1", valid_file(6, "one"), valid_file(6, "two"), "one", {}, {}},
        {"FEFE then 4: file 2", valid_file(0xFEFE, "one"), valid_file(4, "two"), "two", {}, {}},
        {"4 then FEFE: file 1", valid_file(4, "one"), valid_file(0xFEFE, "two"), "one", {}, {}},
        {"unusable generation", unusable, valid_file(5, "two"), "two", {}, {}},
        {"both unusable", unusable, unusable, "<2>", {}, {}},
        {"entries past the end", past_end, valid_file(4, "two"), "two", {}, {}, 1},
        {"entries past the end, alone", blank_file(), past_end, "<2>", {}, {}, 2},
        {"short beside valid", short_file, valid_file(5, "two"), "two", {}, {}},
        {"damaged 1, valid 2", damaged_file(9, "one"), valid_file(8, "two"), "two", {1}, {1}},
        {"valid 1, damaged 2", valid_file(8, "one"), damaged_file(9, "two"), "one", {2}, {2}},
        // Rewritten as the valid empty image (generation 4), the repaired file would win:
        {"damaged 1, valid 2 at FEFE", damaged_file(5, "one"), valid_file(0xFEFE, "two"), "two", {1}, {1}},
        {"valid 1 at FEFE, damaged 2", valid_file(0xFEFE, "one"), damaged_file(5, "two"), "one", {2}, {2}},
        {"damaged 1, valid 2 at 4", damaged_file(5, "one"), valid_file(4, "two"), "two", {1}, {1}},
        {"both damaged", damaged_file(5, "one"), damaged_file(6, "two"), "<2>", {1, 2}, {1, 2}},
        {"damaged beside blank", damaged_file(5, "one"), blank_file(), "<2>", {1}, {1, 2}},
        {"damaged beside unusable", unusable, damaged_file(5, "two"), "<2>", {2}, {1, 2}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        sys::config_store_forget();
        log_.take();
        g_sleeps.clear();
        for (int which : {1, 2}) {
            // Removed first so that a case with a missing file does not see the previous case's
            // copy.
            fs::remove(file(which));
            const Bytes& b = which == 1 ? c.f1 : c.f2;
            if (!b.empty()) put(which, b);
        }
        bool restarted = false;
        // get() triggers the load, and a restart asked for by the repair arrives here as the
        // exception.
        try {
            (void)get("A");
        } catch (const RestartRequested&) {
            restarted = true;
        }
        EXPECT_EQ(restarted, !c.erased.empty());
        std::vector<std::string> want_log;
        // The set iterates in ascending order, matching a load that reports file 1 before file 2.
        for (int d : c.damaged) {
            const Bytes& b = d == 1 ? c.f1 : c.f2;
            // The message carries the CRC computed over the damaged bytes, not the one stored in
            // the file.
            want_log.push_back(printed("\r\n fp%d wEcc error : wEcc=%04x \r\n", d, EccCrc16(0, b.data() + 2, b.size() - 2)));
        }
        if (c.endless != 0) want_log.push_back(printed("\r\n fp%d entry list has no end : file not used \r\n", c.endless));
        if (c.erased.size() == 1)
            want_log.push_back(printed("\r\nClear Configfile fp%d, wConfLen=2000, g_wConfigBufferLength=0100 \r\n", *c.erased.begin()));
        if (c.erased.size() == 2) want_log.push_back("\r\nReset Clear All\r\n");
        EXPECT_EQ(log_.take(), want_log);
        // A repair waits 100 ms once before restarting; a load without repair does not wait.
        EXPECT_EQ(g_sleeps, c.erased.empty() ? std::vector<unsigned>{} : std::vector<unsigned>{100});
        for (int which : {1, 2}) {
            SCOPED_TRACE(which);
            if (c.erased.count(which)) {
                // Erased files are all 0xFF, so they carry no generation that could compete with
                // the surviving file.
                EXPECT_EQ(read(which), blank_file());
            }
        }
        if (c.erased.empty()) {
            EXPECT_EQ(read(1).value_or(Bytes{}), c.f1) << "nothing is written by a load";
            EXPECT_EQ(read(2).value_or(Bytes{}), c.f2);
        }
        // Outside the try block, so another restart request would fail the test.
        EXPECT_EQ(get("A"), c.want) << "no second restart";
        EXPECT_EQ(log_.take(), std::vector<std::string>{});
    }
}

TEST_F(ConfigStore, RepairThatCannotBeWrittenKeepsTheValidImageWithoutRestart) {
    put(1, damaged_file(5, "one"));
    put(2, valid_file(6, "two"));
    // Copied before the load, because the failed erase overwrites part of the file and the
    // expected message needs the CRC of the original bytes.
    const Bytes damaged = *read(1);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;  // the erase stops half way
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Declared outside the try so that the size limit can be lifted before anything is checked.
    std::string a;
    bool restarted = false;
    try {
        a = get("A");
    } catch (const RestartRequested&) {
        restarted = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(restarted) << "a restart would only meet the same file again";
    EXPECT_EQ(a, "two");
    EXPECT_EQ(log_.take(),
              (std::vector<std::string>{
                  printed("\r\n fp%d wEcc error : wEcc=%04x \r\n", 1, EccCrc16(0, damaged.data() + 2, damaged.size() - 2)),
                  "\r\nConfigCommit fp2 Open Error!!! \r\n"}));
    // The wait belongs to the restart, so neither happens.
    EXPECT_EQ(g_sleeps, std::vector<unsigned>{});
    // The half-erased file starts with 0xFF: it loads as blank and never wins over file 2.
    sys::config_store_forget();
    EXPECT_EQ(get("A"), "two");
    EXPECT_EQ(log_.take(), std::vector<std::string>{});
}

TEST_F(ConfigStore, RepairRestartsThroughThePlatform) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this root
    put(1, damaged_file(5, "one"));
    put(2, valid_file(6, "two"));
    sys::set_config_restart_hook(nullptr);
    // The load runs in a forked child, which repairs the file and exits with code 75 in place of a
    // real restart.
    EXPECT_EXIT((void)get("A"), ::testing::ExitedWithCode(75), "");
    // The child's file changes are visible here, but its memory is not: the parent's store has
    // still loaded nothing.
    EXPECT_EQ(read(1), blank_file());
    std::ifstream journal(root_ / "sim" / "journal.jsonl");
    const std::string text(std::istreambuf_iterator<char>(journal), {});
    EXPECT_NE(text.find("\"restart\""), std::string::npos) << text;
    // The parent's first load finds file 1 blank and so needs no restart.
    EXPECT_EQ(get("A"), "two");
}

// The store never writes an entry whose value length is 0, but a file holding one keeps every
// setting: the entry loads as an empty value.
TEST_F(ConfigStore, AZeroLengthValueLoadsAsEmptyAndKeepsTheFile) {
    Bytes f = make_file(5, {{"A", "1"}, {"E", ""}, {"B", "2"}});
    // "E" as written holds a one-byte value (its terminator); make its length 0 instead.
    const std::size_t e = 4 + (4 + 2 + 2);
    // Offset 12 follows the 4-byte file header and the 8 bytes of "A"; the 2 there is the length
    // of "E" with its terminator.
    ASSERT_EQ(f[e], 2);
    f[e + 1] = 0;
    // Moves all that follows down over the dropped terminator, from offset 19 to 18, so the header
    // of "B" sits where the shortened entry ends. The ranges overlap, hence memmove; the CRC is
    // added afterwards.
    std::memmove(&f[e + 4 + 2], &f[e + 4 + 2 + 1], kConfigFileSize - (e + 4 + 2 + 1));
    put(1, with_crc(f));
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "E", "B"}));
    EXPECT_EQ(get("A"), "1");
    EXPECT_EQ(get("B"), "2");
    char buf[4];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(ConfigGetParam("E", buf, 1), 4) << "the terminator needs a byte";
    // The same rule as for other values: the terminator is 1 byte and the size must exceed it.
    EXPECT_EQ(ConfigGetParam("E", buf, 2), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(log_.take(), std::vector<std::string>{});

    ASSERT_EQ(ConfigSetParam("E", "x"), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    sys::config_store_forget();
    // Replacing works on the zero-length entry too: it is cut out whole and "E" returns at the
    // end.
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "E"}));
    EXPECT_EQ(get("E"), "x");
}

TEST_F(ConfigStore, EmptyStoreFromBlankCommitsToFile1) {
    put(1, Bytes(kConfigFileSize, 0xFF));
    put(2, with_crc(make_file(0xFFFF, {{"A", "x"}})));  // CRC right, generation outside
    EXPECT_EQ(names(), std::vector<std::string>{});
    ASSERT_EQ(ConfigSetParam("B", "2"), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    const Bytes f1 = *read(1);
    // With neither file usable the store starts from an empty image at generation 4, so the first
    // commit writes 5, and to file 1.
    EXPECT_EQ(f1[2] | (f1[3] << 8), 5);
}

}  // namespace

namespace {

// The lock-free form does what the locked one does, including the first load of the files.
TEST_F(ConfigStore, TheLockFreeSetLoadsFirstAndGivesTheSameResults) {
    // Generation 9 in file 1 makes the later commit predictable: file 2, generation 10.
    put(1, valid_file(9, "old"));
    put(2, blank_file());
    const std::string s100(100, 'x');
    struct Case {
        const char* what;
        std::string name, value;
        int want;
        const char* after;  // the name's value afterwards, as get() shows it
    };
    // The cases build on one another: the first needs the loaded "old", and the later ones expect
    // what earlier ones left.
    const Case kCases[] = {
        {"replaces the loaded value", "A", "new", 0, "new"},
        {"the same value again", "A", "new", 0, "new"},
        {"100-character value", "A", s100, 3, "new"},
        {"100-character name", s100, "v", 3, "<2>"},
        {"an empty value deletes", "A", "", 0, "<2>"},
        {"deleting an absent name", "B", "", 0, "<2>"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // The first pass is also the first use of the store, so this call must load the files
        // itself.
        EXPECT_EQ(_ConfigSetParam(c.name.c_str(), c.value.c_str()), c.want);
        EXPECT_EQ(get(c.name.c_str()), c.after);
    }
    ASSERT_EQ(ConfigCommit(), 0);
    EXPECT_EQ(read(2).value_or(Bytes{})[2], 10) << "the commit of the changes writes file 2";

    // The cases above left the store empty, which the helper needs for the end header to land at
    // 8104.
    fill_to_8104();
    // 8104 + 1 + 77 + 10 = 8192: the same limit as for the locked form.
    EXPECT_EQ(_ConfigSetParam("Z", std::string(77, 'z').c_str()), 1);
    EXPECT_EQ(get("Z"), "<2>");
}

}  // namespace
