/*
 * Runs the fault log reader, its trimming and the symbol lookup on real files under a temporary
 * root. Each FaultLog test starts with a fresh copy of the 25-record fixture, and
 * platform::set_root points the code under test at it. Expected texts come from fixture_records,
 * which splits the same fixture independently, so results can be compared byte for byte. Tests
 * that need another log replace it through put or remove it.
 */
#include "sys/fault_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/root.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string rather than an error; for the fixture, the
// record count in SetUp catches that.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixture: text before the first record, then 25 records. Record 3's dump markers start
// with a carriage return, record 24's dump has no end mark, record 9 mentions the header text
// inside a line, record 12 has a header line of some 230 bytes, record 17 has no "PC is at "
// line, record 20 a dump line of 3.6 KB, and the file ends without a line feed.
const std::string kFixture = slurp(TEST_FIXTURES_DIR "/fault_log_25.txt");

// The fixture's records as they stand in the file, found by their header lines.
std::vector<std::string> fixture_records() {
    std::vector<std::string> recs;
    std::size_t pos = kFixture.find("=== Fault Time : ");
    while (pos != std::string::npos) {
        // The leading line feed restricts matches to line starts, so header text inside a line
        // does not split a record. Stepping to next + 1 leaves that line feed with the record
        // before it.
        std::size_t next = kFixture.find("\n=== Fault Time : ", pos);
        recs.push_back(kFixture.substr(pos, next == std::string::npos ? std::string::npos : next + 1 - pos));
        pos = next == std::string::npos ? next : next + 1;
    }
    return recs;
}

class FaultLog : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this must be a writable array.
        char tmpl[] = "/tmp/faultlog.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_TRUE(platform::set_root(root_));
        ASSERT_EQ(fixture_records().size(), 25u);
        put(kFixture);
    }
    void TearDown() override { fs::remove_all(root_); }
    void put(const std::string& text) const { std::ofstream(log_path(), std::ios::binary) << text; }
    fs::path log_path() const { return root_ / "fault_log.txt"; }
    // The buffer holds the whole fixture plus the closing zero, so no record of it is cut here. A
    // result of zero or below comes back as an empty string, with the number itself in rc.
    std::string record(int n, int count, int keep_dump, int* rc = nullptr) const {
        std::vector<char> buf(kFixture.size() + 1);
        const int r = getfaultlog(n, count, buf.data(), keep_dump, buf.size());
        if (rc) *rc = r;
        return r > 0 ? std::string(buf.data(), static_cast<std::size_t>(r)) : std::string();
    }

    fs::path root_;
};

TEST_F(FaultLog, EveryRecordFitsTheSizeOfModeMinus2) {
    const auto recs = fixture_records();
    std::size_t largest = 0;
    for (const auto& r : recs) largest = std::max(largest, r.size());
    const int size = getfaultlog(-2, 0, nullptr, 0, 0);
    // Mode -2 answers with the largest record's size plus 80, which leaves room for the closing
    // zero in the loop below.
    EXPECT_EQ(size, static_cast<int>(largest + 80)) << "the long header counts too";
    EXPECT_EQ(getfaultlog(-1, 0, nullptr, 0, 0), 25);
    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        std::vector<char> buf(static_cast<std::size_t>(size));  // exact size: ASan sees any overrun
        const int n = getfaultlog(i, 1, buf.data(), 1, buf.size());
        ASSERT_EQ(n, static_cast<int>(recs[i].size()));
        EXPECT_EQ(std::string(buf.data()), recs[i]);
    }
    // Five records from 23 would reach 27, but the last is 24, so two come back.
    EXPECT_EQ(record(23, 5, 1), recs[23] + recs[24]) << "a count past the end stops at the end";
}

TEST_F(FaultLog, CopiesAreCutAtTheCallersBuffer) {
    const auto recs = fixture_records();
    // The size includes the closing zero: 50 gives 49 characters. At size 1 only the zero fits,
    // which is reported as -4 rather than as length 0.
    for (std::size_t size : {1u, 2u, 50u, 79u, 80u}) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size, '#');
        const int n = getfaultlog(12, 1, buf.data(), 1, size);
        EXPECT_EQ(std::string(buf.data()), recs[12].substr(0, size - 1));
        EXPECT_EQ(n, size == 1 ? -4 : static_cast<int>(size - 1));
    }
}

TEST_F(FaultLog, StackDumpsLeftOut) {
    const auto recs = fixture_records();
    // Builds the expected text by cutting from the start marker, with a carriage return just
    // before it, through the 13 characters of the end marker and its line feed. Both markers must
    // be present, which is why record 24 is cut separately below.
    auto without_dump = [](const std::string& r) {
        std::size_t a = r.find("SP-dump Start:");
        if (a > 0 && r[a - 1] == '\r') --a;
        const std::size_t b = r.find("SP-dump End:\n");
        return r.substr(0, a) + r.substr(b + 13);
    };
    EXPECT_EQ(record(0, 1, 0), without_dump(recs[0]));
    EXPECT_EQ(record(3, 1, 0), without_dump(recs[3])) << "markers after a carriage return";
    EXPECT_EQ(record(12, 2, 0), without_dump(recs[12]) + without_dump(recs[13]));
    const std::string r24 = recs[24].substr(0, recs[24].find("SP-dump Start:"));
    EXPECT_EQ(record(24, 1, 0), r24) << "a dump without end mark swallows the rest of the file";
    EXPECT_EQ(record(23, 10, 0), without_dump(recs[23]) + r24);
    EXPECT_NE(record(0, 1, 0).find("PC is at c0100000"), std::string::npos);
}

TEST_F(FaultLog, ModesAndTheirErrors) {
    // Eight hex digits and the closing zero; a buffer of 8 is therefore refused in the table.
    char pc[9];
    struct Case {
        const char* what;
        // With mode -4 in which, count is not a number of records but the index of the record
        // whose address is wanted.
        int which, count;
        std::size_t size;
        int want;
    };
    const Case kCases[] = {
        {"record n equal to the count", 25, 1, sizeof pc, -3},
        {"count 0", 0, 0, sizeof pc, -2},
        {"unknown mode", -5, 1, sizeof pc, -2},
        {"fault address of record 2", -4, 2, sizeof pc, 8},
        {"record without PC line", -4, 17, sizeof pc, -4},
        {"fault address past the last record", -4, 25, sizeof pc, -3},
        {"fault address, negative record", -4, -1, sizeof pc, -2},
        {"fault address, buffer too small", -4, 2, 8, -2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(getfaultlog(c.which, c.count, pc, 0, c.size), c.want);
    }
    ASSERT_EQ(getfaultlog(-4, 2, pc, 0, sizeof pc), 8);
    EXPECT_STREQ(pc, "c0102460");

    // Mode -3 deletes the log and returns -1, the same value a missing log gives, so the check on
    // the file is what shows the deletion.
    EXPECT_EQ(getfaultlog(-3, 0, nullptr, 0, 0), -1);
    EXPECT_FALSE(fs::exists(log_path()));

    // A fault address cut short by its line's end is returned at its own length.
    put("=== Fault Time : x\nPC is at 1a2e\n=== Fault Time : y\nPC is at \r\n");
    // The filler makes a missing closing zero visible, since the string comparison would run on
    // into the Z characters.
    std::memset(pc, 'Z', sizeof pc);
    EXPECT_EQ(getfaultlog(-4, 0, pc, 0, sizeof pc), 4);
    EXPECT_STREQ(pc, "1a2e");
    EXPECT_EQ(getfaultlog(-4, 1, pc, 0, sizeof pc), -4) << "an empty value is no address";
    fs::remove(log_path());
    for (int which : {0, -1, -2, -3, -4}) {
        SCOPED_TRACE(which);
        EXPECT_EQ(getfaultlog(which, 1, pc, 0, sizeof pc), -1) << "no log yet";
    }
    EXPECT_EQ(resizefaultlog(20), -2);

    fs::create_directory(log_path());  // opens, but every read fails
    EXPECT_EQ(getfaultlog(-1, 0, nullptr, 0, 0), -1) << "a log that cannot be read counts as missing";
    EXPECT_EQ(resizefaultlog(20), -2);
    fs::remove(log_path());

    put("a line with no record\n");
    // A readable log without records is told apart from a missing one: the size is 0, without the
    // extra 80, and record 0 is past the end.
    EXPECT_EQ(getfaultlog(-2, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(getfaultlog(0, 1, pc, 0, sizeof pc), -3);
    EXPECT_EQ(resizefaultlog(20), -2);
}

TEST_F(FaultLog, TrimKeepsTheNewestRecordsByteForByte) {
    EXPECT_EQ(resizefaultlog(0), -1);
    ASSERT_EQ(resizefaultlog(20), 0);
    // Keeping 20 of 25 drops records 0 to 4 and the text before them, so the log must now begin at
    // old record 5.
    const std::string want = kFixture.substr(kFixture.find(fixture_records()[5]));
    EXPECT_EQ(slurp(log_path()), want);
    EXPECT_FALSE(fs::exists(root_ / "_fault_log.txt"));
    EXPECT_EQ(getfaultlog(-1, 0, nullptr, 0, 0), 20);
    EXPECT_EQ(record(0, 1, 1), fixture_records()[5]);

    const auto before = fs::last_write_time(log_path());
    // Trimming returned 0 above; with nothing to drop the result is the record count, and the
    // unchanged write time shows that the file was not rewritten.
    EXPECT_EQ(resizefaultlog(20), 20) << "20 records: left alone";
    EXPECT_EQ(fs::last_write_time(log_path()), before);
}

TEST_F(FaultLog, TrimThatCannotWriteLeavesTheLog) {
    // A directory occupying the work file's name makes its creation fail, and the log must then
    // keep its full content.
    fs::create_directory(root_ / "_fault_log.txt");  // the work file cannot be created
    EXPECT_EQ(resizefaultlog(20), -3);
    EXPECT_EQ(slurp(log_path()), kFixture);
}

TEST_F(FaultLog, SymbolLookup) {
    fs::create_directories(root_ / "etc");
    const fs::path map = root_ / "etc/_app.map";
    // The temporary stream closes at the end of the statement, so the map is fully on disk before
    // the first lookup.
    std::ofstream(map) << "00008000 T _start\n"
                          "00008100 T main\n"
                          "00009000 t message_service\n"
                          "0000a000 A _end\n"
                          "\n";
    char out[64];
    struct Case {
        const char* addr;
        int want;
        const char* line;
    };
    // A lookup returns the last line whose address is not above the one asked for: 00008ffc lies
    // between 00008100 and 00009000 and gives main. The address of _end itself still matches, one
    // byte later is -3, and an address below the first line is -4. Successful results are the
    // line's length.
    const Case kCases[] = {
        {"00008100", 15, "00008100 T main"},
        {"00008ffc", 15, "00008100 T main"},
        {"00009000", 26, "00009000 t message_service"},
        {"0000a000", 15, "0000a000 A _end"},
        {"0000a001", -3, nullptr},
        {"00000010", -4, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(getsymbol(c.addr, out, sizeof out), c.want);
        if (c.line) {
            EXPECT_STREQ(out, c.line);
        }
    }
    // Six bytes hold five characters and the closing zero, and the result is the cut length.
    EXPECT_EQ(getsymbol("00009000", out, 6), 5);
    EXPECT_STREQ(out, "00009");

    // This map stops after main, without the _end line and the blank line, and is refused with -2
    // even for an address it lists.
    std::ofstream(map) << "00008000 T _start\n00008100 T main\n";
    EXPECT_EQ(getsymbol("00008000", out, sizeof out), -2);
    fs::remove(map);
    EXPECT_EQ(getsymbol("00008000", out, sizeof out), -1);
}

}  // namespace
