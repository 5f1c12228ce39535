// Prompt and greeting import and export: the WAV check, the law each single file is stored
// in, the pack importers with their checks, and the greeting export that imports again.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "sys/g711.h"
#include "web/download_fixture.h"
#include "web/voice_import.h"

namespace {

using dltest::DownloadTest;

// The cast to unsigned char keeps codes from 0x80 up from reaching the converter as negative
// numbers where char is signed.
std::string to_alaw(std::string s) {
    for (char& c : s) c = static_cast<char>(ConvertUtoAlaw(static_cast<unsigned char>(c)));
    return s;
}
std::string to_ulaw(std::string s) {
    for (char& c : s) c = static_cast<char>(ConvertAtoUlaw(static_cast<unsigned char>(c)));
    return s;
}

TEST(WavHeader, FieldsThatAreChecked) {
    const std::string good = dltest::wav(web::kWavFormatALaw, "");
    struct Case {
        const char* name;
        std::size_t at;
        char value;
        bool accepted;
    };
    // The offsets follow from an 18-byte fmt body at 20: it ends at 38, where the fact chunk
    // starts, whose value lies at 46, and the data chunk starts at 50. The first case writes 'R'
    // over 'R' and so shows that the unpatched header is accepted.
    const Case kCases[] = {
        {"as written", 0, 'R', true},
        {"RIFF size is not checked", 4, 'x', true},
        {"channel count is not checked", 22, 2, true},
        {"block alignment is not checked", 32, 9, true},
        {"fact contents are not checked", 46, 1, true},
        {"not RIFF", 1, 'X', false},
        {"not WAVE", 8, 'X', false},
        {"not fmt", 15, 'X', false},
        {"format 1 (linear)", 20, 1, false},
        {"16000 samples", 25, 0x3E, false},
        {"16000 bytes a second", 29, 0x3E, false},
        {"16 bits", 34, 16, false},
        {"extra format bytes", 36, 2, false},
        {"no fact chunk", 38, 'd', false},
        {"no data chunk", 50, 'f', false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string h = good;
        h[c.at] = c.value;
        const auto w = web::read_wav_header(std::span(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()));
        EXPECT_EQ(w.has_value(), c.accepted);
    }
    const std::string mu = dltest::wav(web::kWavFormatMuLaw, "abcd");
    const auto w = web::read_wav_header(std::span(reinterpret_cast<const std::uint8_t*>(mu.data()), mu.size()));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->format, web::kWavFormatMuLaw);
    EXPECT_EQ(w->data_length, 4u);
    // The data tag at 50 and its 4-byte length end at 58, so 57 bytes are one too few for a header
    // that is otherwise good.
    EXPECT_FALSE(web::read_wav_header(std::span(reinterpret_cast<const std::uint8_t*>(mu.data()), 57)));
}

class Import : public DownloadTest {};

// The last digit of the number picks the set: 11 goes to msg/1, 42 to the prefix 2_. The upload's
// extension gives way to .ppt or .sys. A prefix already in the name is not doubled: 41 with
// 1_25.wav gives 1_25.sys, 42 with 25.wav gives 2_25.sys.
TEST_F(Import, SingleFilesAreStoredInTheirLaw) {
    const std::string audio = dltest::pattern(40000, 5);  // more than one copy block
    struct Case {
        const char* name;
        int number;
        const char* file;
        std::uint16_t format;
        std::uint16_t nation;
        const char* target;
        std::string want;
    };
    const Case kCases[] = {
        {"mu-law prompt is stored in A-law", 11, "7.wav", web::kWavFormatMuLaw, 0x1FFF, "/mnt/nand1/msg/1/7.ppt",
         to_alaw(audio)},
        {"A-law prompt is kept", 12, "255.ppt", web::kWavFormatALaw, 0x1FFF, "/mnt/nand1/msg/2/255.ppt", audio},
        {"mu-law greeting stays mu-law in America", 41, "1_25.wav", web::kWavFormatMuLaw, 0x1FFF,
         "/mnt/nand1/stg/1_25.sys", audio},
        {"mu-law greeting becomes A-law elsewhere", 42, "25.wav", web::kWavFormatMuLaw, 0x0082,
         "/mnt/nand1/stg/2_25.sys", to_alaw(audio)},
        {"A-law greeting becomes mu-law in America", 43, "3_9.sys", web::kWavFormatALaw, 0x1FFF,
         "/mnt/nand1/stg/3_9.sys", to_ulaw(audio)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Must be set before the import, since the law of a stored greeting depends on it.
        g_nation = c.nation;
        put("/home/up.wav", dltest::wav(c.format, audio));
        const int r = c.number < 40 ? VSF_IndPptMsgProcess(c.number, c.file, "/home/up.wav")
                                    : VSF_IndSgMsgProcess(c.number, c.file, "/home/up.wav");
        EXPECT_EQ(r, 1);
        EXPECT_EQ(content(c.target), c.want);
    }
}

TEST_F(Import, SingleFilesThatAreRefused) {
    // A 16-byte fmt chunk: no extra-bytes field and no fact chunk.
    std::string short_fmt = dltest::wav(web::kWavFormatALaw, "");
    // 36 + 4 + 4 + 100 bytes make 144, long enough for a full header, so the refusal is over the
    // fields: a 'd' now stands at 36, where the extra-bytes count belongs.
    short_fmt = short_fmt.substr(0, 36) + "data" + std::string(4, '\0') + dltest::pattern(100, 1);
    put("/home/short.wav", short_fmt);
    EXPECT_EQ(VSF_IndPptMsgProcess(11, "7.wav", "/home/short.wav"), 4);
    EXPECT_EQ(VSF_IndSgMsgProcess(41, "7.wav", "/home/short.wav"), 4);
    EXPECT_FALSE(exists("/mnt/nand1/msg/1/7.ppt"));
    EXPECT_FALSE(exists("/mnt/nand1/stg/1_7.sys"));
    // Unreadable, or a number of another kind.
    EXPECT_EQ(VSF_IndPptMsgProcess(11, "7.wav", "/home/absent.wav"), 0);
    EXPECT_EQ(VSF_IndSgMsgProcess(41, "7.wav", "/home/absent.wav"), 0);
    put("/home/ok.wav", dltest::wav(web::kWavFormatALaw, "x"));
    EXPECT_EQ(VSF_IndPptMsgProcess(41, "7.wav", "/home/ok.wav"), 0);
    EXPECT_EQ(VSF_IndSgMsgProcess(14, "7.wav", "/home/ok.wav"), 0);
    // Data shorter than the header says: what was copied stays, the result is a failure.
    put("/home/cut.wav", dltest::wav(web::kWavFormatALaw, "abc").substr(0, 60));
    // The 58-byte header plus "abc" is 61 bytes; cutting at 60 leaves two audio bytes under a
    // length of 3. The target is written while copying, so "ab" remains.
    EXPECT_EQ(VSF_IndPptMsgProcess(11, "8.wav", "/home/cut.wav"), 0);
    EXPECT_EQ(content("/mnt/nand1/msg/1/8.ppt"), "ab");
}

TEST_F(Import, PromptPackStopsAfterItsVersionFile) {
    // 10 + 190 characters make 200, which is what prompt.ver must hold although its entry in the
    // pack is longer. Prompts have to come before the version entry: 3.ppt behind it is not
    // written.
    const std::string version = "KR0203_001" + dltest::pattern(190, 2);
    put("/home/p.rom", dltest::pack({{"1.ppt", "one"},
                                     {"2.ppt", dltest::pattern(20000, 1)},
                                     {"prompt.ver", version + "tail bytes the version entry claims"},
                                     {"3.ppt", "never"}}));
    EXPECT_EQ(VSFPromptProcess(1, "/home/p.rom"), 1);
    EXPECT_EQ(content("/mnt/nand1/msg/1/1.ppt"), "one");
    EXPECT_EQ(content("/mnt/nand1/msg/1/2.ppt"), dltest::pattern(20000, 1));
    EXPECT_EQ(content("/mnt/nand1/msg/1/prompt.ver"), version);
    EXPECT_FALSE(exists("/mnt/nand1/msg/1/3.ppt"));
    EXPECT_FALSE(exists("/home/p.rom"));
    EXPECT_TRUE(logged(" VSF Prompt File Extract Success!\r\n"));
}

// Each pack but the last opens with a sound 1.ppt. Its absence afterwards shows that names,
// lengths and the count are checked through the whole pack before the first file is written.
TEST_F(Import, UnsoundPacksWriteNothing) {
    struct Case {
        const char* name;
        std::string pack;
    };
    // The name with a NUL is built with an explicit length of 4, as the plain literal would end at
    // "a". The version entry has 5 bytes where 200 are copied.
    const Case kCases[] = {
        {"a slash", dltest::pack({{"1.ppt", "one"}, {"../../x", "x"}})},
        {"dot dot", dltest::pack({{"1.ppt", "one"}, {"..", "x"}})},
        {"dot", dltest::pack({{"1.ppt", "one"}, {".", "x"}})},
        {"a NUL in the name", dltest::pack({{"1.ppt", "one"}, {std::string("a\0/b", 4), "x"}})},
        {"data beyond the end", dltest::pack({{"1.ppt", "one"}, {"2.ppt", "two"}}).substr(0, 25)},
        {"more entries than the pack holds", dltest::pack({{"1.ppt", "one"}}, 2)},
        {"a version entry shorter than its copy", dltest::pack({{"1.ppt", "one"}, {"prompt.ver", "short"}})},
        {"a name over 255", dltest::pack({{"1.ppt", "one"}, {std::string(256, 'n'), "x"}})},
        {"no count", std::string(1, '\0')},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        put("/home/p.rom", c.pack);
        EXPECT_EQ(VSFPromptProcess(1, "/home/p.rom"), 0);
        EXPECT_FALSE(exists("/mnt/nand1/msg/1/1.ppt"));
        EXPECT_FALSE(exists("/home/p.rom"));
    }
    // Greeting names end at 99 characters.
    put("/home/g.rom", dltest::pack({{std::string(100, 'g'), "x"}}));
    EXPECT_EQ(VSF_SystemGreetingUpProcess(31, "/home/g.rom"), 0);
    // 95 + 4 = 99 characters, the longest name taken. The limit applies to the name in the pack:
    // with the prefix 1_ the stored name has 101.
    put("/home/g.rom", dltest::pack({{std::string(95, 'g') + ".sys", "x"}}));
    EXPECT_EQ(VSF_SystemGreetingUpProcess(31, "/home/g.rom"), 1);
    EXPECT_EQ(content("/mnt/nand1/stg/1_" + std::string(95, 'g') + ".sys"), "x");
}

// Result 1 is a written pack, 2 a set without greetings, 0 a set that does not exist and 3 a lack
// of room. The steps build on each other, so their order matters.
TEST_F(Import, ExportOfAGreetingSetImportsAgain) {
    EXPECT_EQ(VSF_SystemGreetingDlProcess("SGTYPE2.rom"), 2);
    EXPECT_FALSE(exists("/home/http/SGTYPE2.rom"));
    EXPECT_EQ(VSF_SystemGreetingDlProcess("SGTYPE4.rom"), 0);
    const std::string three = dltest::pattern(30000, 3);
    put("/mnt/nand1/stg/2_71.sys", "seventy-one");
    put("/mnt/nand1/stg/2_3.sys", three);
    put("/mnt/nand1/stg/1_3.sys", "set one");
    ASSERT_EQ(VSF_SystemGreetingDlProcess("SGTYPE2.rom"), 1);
    // Pack names drop the set prefix, and 3 comes before 71 although 71 was written first. The
    // greeting of set 1 stays out.
    EXPECT_EQ(content("/home/http/SGTYPE2.rom"), dltest::pack({{"3.sys", three}, {"71.sys", "seventy-one"}}));

    std::filesystem::remove(host("/mnt/nand1/stg/2_71.sys"));
    std::filesystem::remove(host("/mnt/nand1/stg/2_3.sys"));
    EXPECT_EQ(VSF_SystemGreetingUpProcess(32, "/home/http/SGTYPE2.rom"), 1);
    EXPECT_EQ(content("/mnt/nand1/stg/2_3.sys"), three);
    EXPECT_EQ(content("/mnt/nand1/stg/2_71.sys"), "seventy-one");
    EXPECT_FALSE(exists("/home/http/SGTYPE2.rom"));

    // No room in the web root for the pack.
    root_.set_free_kb("/home/http", 1);  // KB
    // The import above put the set back on disk, so there is something to export: more than 30000
    // bytes, which do not fit in 1 KB. No part of a pack may be left behind.
    EXPECT_EQ(VSF_SystemGreetingDlProcess("SGTYPE2.rom"), 3);
    EXPECT_FALSE(exists("/home/http/SGTYPE2.rom"));
}

// The older store keeps its files directly in /mnt/nand2 under the same kind of name. Both places
// merge into one pack, whose entries do not tell where a greeting came from.
TEST_F(Import, ExportTakesGreetingsOfTheOlderStore) {
    put("/mnt/nand1/stg/3_2.sys", "new two");
    put("/mnt/nand2/3_5.sys", "old five");
    ASSERT_EQ(VSF_SystemGreetingDlProcess("SGTYPE3.rom"), 1);
    EXPECT_EQ(content("/home/http/SGTYPE3.rom"), dltest::pack({{"2.sys", "new two"}, {"5.sys", "old five"}}));
}

}  // namespace
