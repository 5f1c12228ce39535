/*
 * Checks what the web code builds at run time: the greeting list, the fault log page, the merge
 * error page and the file that fills the web flash, together with the deletion of greetings. The
 * generators are called directly, without a server, and the tests look at the returned string, the
 * file written, the log or the events queued for the call server. Where stored files matter, a
 * temporary board root is set up before the call and the files are laid out beneath it. The log
 * page tests share one such root, with a template and a log of two records.
 */
#include "web/generated_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/temp_board_root.h"
#include "sys/log_capture.h"
#include "sys/vm_file.h"
#include "web/greeting_store.h"
#include "web/http_server.h"
#include "web/call_server_queue.h"

namespace {

// Moves on by one character after a match, so overlapping matches count as well: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& s, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
}

TEST(GreetingList, RowsPerSetAndTheDeleteButton) {
    testing_support::TempBoardRoot root;
    root.write_file("mnt/nand1/stg/1_3.sys", "a");
    root.write_file("mnt/nand1/stg/2_7.sys", "b");
    const std::string page = make_sg_file_list();
    // The stored file is 1_3.sys, but the link says 1_3.wav and the label drops the set. The
    // checkbox carries the set in its name and the greeting number in its value, which is the form
    // the deletion takes below.
    EXPECT_NE(page.find("<input type=\"checkbox\" name=SGLIST1 value=3></TD><TD width=120 align=left><A "
                        "href=\"1_3.wav\">3.wav</A>"),
              std::string::npos);
    EXPECT_NE(page.find("name=SGLIST2 value=7>"), std::string::npos);
    EXPECT_EQ(count_of(page, "NO SYSTEM GREETINGS"), 1u);
    // Sets 1 and 2 hold one greeting each, so the single notice belongs to set 3 and has to come
    // after the heading of type 2.
    EXPECT_LT(page.find("[Type #2]"), page.find("NO SYSTEM GREETINGS"));
    EXPECT_NE(page.find("value=\" Delete \""), std::string::npos);
    EXPECT_TRUE(page.ends_with("</FORM></BODY></HTML>"));
}

TEST(GreetingList, EmptyStoreHasNoDeleteButton) {
    testing_support::TempBoardRoot root;
    const std::string page = make_sg_file_list();
    // One notice for each of the three empty sets. With nothing to delete the page also ends at
    // the table, without the closing form tag.
    EXPECT_EQ(count_of(page, "NO SYSTEM GREETINGS"), 3u);
    EXPECT_EQ(page.find("Delete \""), std::string::npos);
    EXPECT_TRUE(page.ends_with("</TR></TABLE></BODY></HTML>"));
}

// 300 greetings do not fit the 20,480 bytes the page used to be built in.
TEST(GreetingList, EveryStoredGreetingIsListed) {
    testing_support::TempBoardRoot root;
    for (int t = 1; t <= 3; ++t)
        for (int n = 1; n <= 100; ++n) root.write_file("mnt/nand1/stg/" + std::to_string(t) + "_" + std::to_string(n) + ".sys", "x");
    const std::string page = make_sg_file_list();
    // Proves that the list outgrew its first allocation; without this the count below would say
    // nothing about growing. Three sets of 100 give the 300 checkboxes.
    EXPECT_GT(page.size(), static_cast<std::size_t>(kGreetingListInitial));
    EXPECT_EQ(count_of(page, "type=\"checkbox\""), 300u);
    EXPECT_NE(page.find("href=\"3_100.wav\">100.wav</A>"), std::string::npos);
}

TEST(LogTemplate, OnlyTheFourConversions) {
    struct Case {
        const char* tmpl;
        bool ok;
        const char* want;
    };
    // A template passes with one %d followed by exactly three %s. %% prints a percent sign and
    // uses up no argument. A missing, extra or swapped conversion, another letter, a width or a
    // lone % at the end is refused.
    const Case kCases[] = {
        {"n=%d a=%s b=%s c=%s", true, "n=7 a=A b=B c=C"},
        {"100%% %d%s%s%s", true, "100% 7ABC"},
        {"%d %s %s", false, ""},
        {"%s %d %s %s", false, ""},
        {"%d %s %s %s %s", false, ""},
        {"%d %s %s %n", false, ""},
        {"%d %s %s %s %x", false, ""},
        {"%d %s %s %s %", false, ""},
        {"%5d %s %s %s", false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tmpl);
        // Starts with junk so that a refusal is seen to empty the output, not just to leave it
        // alone.
        std::string out = "junk";
        EXPECT_EQ(format_log_template(c.tmpl, 7, "A", "B", "C", &out), c.ok);
        EXPECT_EQ(out, c.want);
    }
}

// Two records that differ in title, PC and dump, so a test can tell which of them reached the
// page.
constexpr char kFaultLog[] =
    "=== Fault Time : one\n"
    "PC is at 0000abcd\n"
    "SP-dump Start:\n"
    "1111\n"
    "SP-dump End:\n"
    "=== Fault Time : two\n"
    "PC is at 0000beef\n"
    "SP-dump Start:\n"
    "2222\n"
    "SP-dump End:\n";

// The template puts its three strings in brackets, so an empty mark is as visible as "checked".
// The first bracket belongs to the raw file dump and the second to the last record only. The page
// under test is written to logview.tmp, which view() reads back.
class LogPage : public ::testing::Test {
protected:
    void SetUp() override {
        root_.write_file("home/http/log.htm", "<p>%d records</p>[%s][%s][%s]");
        root_.write_file("fault_log.txt", kFaultLog);
    }
    std::string view() { return root_.read_file("home/http/logview.tmp"); }
    testing_support::TempBoardRoot root_;
};

TEST_F(LogPage, AllRecordsLastOnlyAndTheRawFile) {
    int opt = 0;
    ASSERT_TRUE(write_log_page(&opt, 1));
    std::string v = view();
    EXPECT_TRUE(v.starts_with("<p>2 records</p>[][][]index(1)<BR>"));
    // A record starts with its index and a row of 60 asterisks, and each newline of the log gets a
    // <BR> after it.
    EXPECT_NE(v.find("index(2)<BR>" + std::string(60, '*') + "<BR>=== Fault Time : two\n<BR>"), std::string::npos);
    EXPECT_TRUE(v.ends_with("</form></font></body></html>"));

    opt = kLogOptLast;
    // Showing the last record alone changes neither the count, still 2, nor its number, still
    // index(2).
    ASSERT_TRUE(write_log_page(&opt, 1));
    v = view();
    EXPECT_TRUE(v.starts_with("<p>2 records</p>[][checked][]index(2)<BR>"));
    EXPECT_EQ(v.find("index(1)"), std::string::npos);

    opt = kLogOptFileDump;
    // The raw dump copies the log without splitting it into records, so no index appears.
    ASSERT_TRUE(write_log_page(&opt, 1));
    v = view();
    EXPECT_NE(v.find("[checked][][]=== Fault Time : one\n<BR>"), std::string::npos);
    EXPECT_EQ(v.find("index("), std::string::npos);
}

TEST_F(LogPage, GetPageHasNoLogAndATooLargeTemplateIsRefused) {
    // Without options the count is still filled in, but the page ends right after the template.
    ASSERT_TRUE(write_log_page(nullptr, 0));
    EXPECT_EQ(view(), "<p>2 records</p>[][][]</form></font></body></html>");
    root_.write_file("home/http/log.htm", std::string(2048, 'x'));
    EXPECT_FALSE(write_log_page(nullptr, 0));
    // The conversions take 11 bytes, and 11 + 2,036 = 2,047, one byte less than the template
    // refused above.
    root_.write_file("home/http/log.htm", "%d %s %s %s" + std::string(2036, 'x'));  // 2,047 bytes
    EXPECT_TRUE(write_log_page(nullptr, 0));
}

TEST_F(LogPage, NoLogFileShowsNoRecords) {
    // A missing log is no failure: the page is written with 0 records and a notice, and the chosen
    // option stays marked.
    std::filesystem::remove(root_.dir() / "fault_log.txt");
    int opt = kLogOptFileDump;
    ASSERT_TRUE(write_log_page(&opt, 1));
    EXPECT_EQ(view(), "<p>0 records</p>[checked][][]No S/W fault log<BR></form></font></body></html>");
}

TEST(GreetingStore, DeletionReportsPresenceOfTheSetsTouched) {
    testing_support::TempBoardRoot root;
    webtest::CallServerQueue call_server;
    for (const char* f : {"mnt/nand1/stg/1_3.sys", "mnt/nand1/stg/1_17.sys", "mnt/nand1/stg/2_7.sys"}) root.write_file(f, "x");
    // Of the three entries just one can remove something: "../../x" is no greeting number and set
    // 2 has no greeting 9. The rest must be passed over without spoiling the deletion in set 1.
    char n0[] = "SGDELLIST", v0[] = "0", n1[] = "SGLIST1", v1[] = "3", n2[] = "SGLIST3", v2[] = "../../x",
         n3[] = "SGLIST2", v3[] = "9";
    PostVars vars{};
    vars.pairs[0] = {n0, v0};
    vars.pairs[1] = {n1, v1};
    vars.pairs[2] = {n2, v2};
    vars.pairs[3] = {n3, v3};
    vars.count = 4;
    EXPECT_EQ(sg_del_process(nullptr, &vars), 0);
    EXPECT_STREQ(vars.redirect, "sg_ind_down.htm");
    EXPECT_FALSE(std::filesystem::exists(root.dir() / "mnt/nand1/stg/1_3.sys"));
    const auto events = call_server.take();
    ASSERT_EQ(events.size(), 1u);  // set 1 only: nothing of set 2 was removed
    EXPECT_EQ(events[0].code, 33);
    // Byte 0 is the set. The other 32 bytes are 16-bit words, high byte first, with a bit for each
    // greeting still stored. 17 = 1 * 16 + 1 sets bit 1 of word 1, which is the low byte e[4].
    // Word 0 is clear because greeting 3 is gone.
    const auto& e = events[0].payload;
    ASSERT_EQ(e.size(), 33u);
    EXPECT_EQ(e[0], 1);
    // Greeting 17: word 1, bit 1.
    EXPECT_EQ(e[3], 0x00);
    EXPECT_EQ(e[4], 0x02);
    EXPECT_EQ(e[1] | e[2], 0);
    EXPECT_EQ(kolb_count_sg_msgs(1), 1);
    // The name needs its set prefix: "2_7.wav" removes 2_7.sys and gives 0, while "7.wav" gives a
    // negative result.
    EXPECT_EQ(kolb_rm_ind_sg_msg(2, "2_7.wav"), 0);
    EXPECT_LT(kolb_rm_ind_sg_msg(2, "7.wav"), 0);
}

TEST(VirtualFile, FillsTheWebFlashToItsLast512KbAndGoesAgain) {
    testing_support::TempBoardRoot root;
    // Taking the captured lines also empties the capture, so each comparison sees just the
    // messages since the one before.
    test::LogCapture log;
    const auto joined = [&log] {
        std::string out;
        for (const auto& t : log.take()) out += t;
        return out;
    };
    struct Case {
        const char* name;
        long long free_kb;
        long long want_size;  // -1: no file
        const char* want_log;
    };
    // Writing stops once 512 KB or less would stay free, or at 32 MiB. The size is a whole number
    // of writes: 1 KB over the reserve still costs 1,600 bytes, and 32 MiB takes 20,972 writes.
    const Case cases[] = {
        // 88 KB to fill in 1,600-byte writes: 57 of them.
        {"600 KB free", 600, 57 * 1600, "\r\nmake file on /home/http/ completed\r\n"},
        {"513 KB free", 513, 1600, "\r\nmake file on /home/http/ completed\r\n"},
        {"512 KB free", 512, -1, "drv[/home/http/] : Already Full!!\r\n"},
        {"a large drive stops at 32 MiB", 40 << 20, ((32 << 20) / 1600 + 1) * 1600, "\r\nmake file on /home/http/ completed\r\n"},
    };
    const auto file = root.dir() / "home/http/full.tmp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.set_free_kb("/home/http", c.free_kb);
        make_http_virtual_file();
        EXPECT_EQ(joined(), c.want_log);
        EXPECT_EQ(std::filesystem::exists(file) ? static_cast<long long>(std::filesystem::file_size(file)) : -1, c.want_size);
        remove_http_virtual_file();
        // The removal is logged even after the full drive, where no file was made.
        EXPECT_EQ(joined(), "/home/http/full.tmp ->> removed!!\r\n");
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    root.set_free_kb("/home/http", 600);
    // A directory of the same name makes the open fail, so the log ends with the size line and
    // never reports completion.
    std::filesystem::create_directory(file);  // cannot be opened as a file
    make_http_virtual_file();
    EXPECT_EQ(joined(), "drv[/home/http/] -> size [600]\r\n");
}

TEST(ErrorPages, MergeErrorNamesTheSet) {
    // The set is read from the digit in SGTYPEn.rom, and another name gives 0. The second argument
    // picks the reason: 2 for no greetings, 3 for no space, 0 for a failed download.
    EXPECT_NE(make_sg_merge_err("SGTYPE2.rom", 2).find("TYPE 2] No System Greetings!! "), std::string::npos);
    EXPECT_NE(make_sg_merge_err("other.rom", 2).find("TYPE 0]"), std::string::npos);
    EXPECT_NE(make_sg_merge_err("SGTYPE1.rom", 3).find("Not Enough Space!! "), std::string::npos);
    EXPECT_NE(make_sg_merge_err("SGTYPE1.rom", 0).find("File Download Fail!! "), std::string::npos);
}

}  // namespace
