// The console secrets file: secrets hashed with crypt(3) in small letters beside their length,
// the prefix-and-either-case matching rule kept through the one-way hash, a file from before
// (salted SHA-256) upgraded entry by entry as its words are given, and stored hashes whose
// method or cost the board does not make refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>

#include "platform/console_secrets.h"
#include "platform/secret_hash.h"
#include "temp_board_root.h"

namespace {

using testing_support::TempBoardRoot;

// In the order of the secret ids. Each short word is a prefix of its long one, so a mix-up between
// the two under the prefix rule would show.
const std::array<std::string_view, platform::kConsoleSecretCount> kWords = {"alpha", "alphabeta", "stop", "stopstop",
                                                                           "pw"};

// Finds the entry whose name is followed by a space at the start of a line, and returns an empty
// string when there is none. The space keeps a name from matching a longer one that begins with
// it.
std::string line_of(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + " ", 0) == 0) return line;
    }
    return "";
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    // Two hex digits and the terminator that snprintf adds.
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

// An entry line as files from before held it: length and SHA-256 over salt and word.
std::string legacy_line(const char* name, const std::array<std::uint8_t, 16>& salt, const std::string& word) {
    std::array<std::uint8_t, 32> d{};
    unsigned len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // The salt is hashed before the word; the other order would give a digest that the loader
    // could not match.
    EVP_DigestUpdate(ctx, salt.data(), salt.size());
    EVP_DigestUpdate(ctx, word.data(), word.size());
    EVP_DigestFinal_ex(ctx, d.data(), &len);
    EVP_MD_CTX_free(ctx);
    // For "alpha" this gives the name, 5 and 64 hex digits. The word is hashed as given, so
    // callers pass it in small letters.
    return std::string(name) + " " + std::to_string(word.size()) + " " + hex(d.data(), d.size()) + "\n";
}

class ConsoleSecretsFile : public ::testing::Test {
protected:
    // Set before the test body, so hashes made there use cost 1. TearDown sets 0 again, so that
    // the value does not carry over to later tests.
    void SetUp() override { platform::set_secret_hash_cost(1); }
    void TearDown() override { platform::set_secret_hash_cost(0); }
};

TEST_F(ConsoleSecretsFile, TheMatchingRuleHoldsThroughTheHash) {
    const auto s = platform::make_console_secrets(kWords);
    ASSERT_TRUE(s.usable);
    struct Case {
        platform::ConsoleSecretId id;
        const char* typed;
        bool want;
    };
    // The stored length decides how much of the typed text counts. For "alpha" that is 5:
    // "AlPhAxyz" is cut to "AlPhA" and matches in small letters, "alph" is too short, and "alphx"
    // is long enough but hashes differently.
    const Case cases[] = {
        {platform::kPasswordShort, "alpha", true},      {platform::kPasswordShort, "ALPHA", true},
        {platform::kPasswordShort, "AlPhAxyz", true},   {platform::kPasswordShort, "alph", false},
        {platform::kPasswordShort, "alphx", false},     {platform::kPasswordShort, "", false},
        {platform::kPasswordLong, "alphabeta", true},   {platform::kPasswordLong, "alpha", false},
        {platform::kStopWordShort, "stop", true},       {platform::kConsolePassword, "PW", true},
        {platform::kConsolePassword, "p", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(platform::console_secret_matches(s, c.id, c.typed), c.want);
    }
    // Default-constructed secrets hold no words and must accept nothing.
    EXPECT_FALSE(platform::console_secret_matches(platform::ConsoleSecrets{}, platform::kStopWordShort, "stop"));
}

TEST_F(ConsoleSecretsFile, ProvisioningWritesCryptHashesOfTheFactoryWords) {
    TempBoardRoot root;
    const std::string text = root.read_file("etc/consoleauth");
    for (const char* name : {"password_short", "password_long", "stop_short", "stop_long", "console_password"}) {
        SCOPED_TRACE(name);
        const std::string line = line_of(text, name);
        // The leading space shows that the yescrypt hash is a field of its own, after the length.
        EXPECT_NE(line.find(" $y$"), std::string::npos) << line;
    }
    // Crypt hashes carry their own salt, so a file made up of them needs no shared salt line.
    EXPECT_EQ(line_of(text, "salt"), "");
    const auto s = platform::console_secrets();
    EXPECT_TRUE(platform::console_secret_matches(s, platform::kPasswordShort, "RVOMELK"));
    EXPECT_TRUE(platform::console_secret_matches(s, platform::kConsolePassword, "zulmo"));
}

TEST_F(ConsoleSecretsFile, AnOlderFileWorksAndEachEntryIsHashedAnewWhenItsWordIsGiven) {
    // No provisioning, so the file written below is the only source of entries.
    TempBoardRoot root(/*provision=*/false);
    const std::array<std::uint8_t, 16> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // There is no console_password line, yet the secrets must load as usable, and that password is
    // still accepted after the reload below.
    root.write_file("etc/consoleauth", "salt " + hex(salt.data(), salt.size()) + "\n" +
                                           legacy_line("password_short", salt, "alpha") +
                                           legacy_line("password_long", salt, "alphabeta") +
                                           legacy_line("stop_short", salt, "stop") +
                                           legacy_line("stop_long", salt, "stopstop"));
    auto s = platform::console_secrets();
    ASSERT_TRUE(s.usable);
    const std::string before = root.read_file("etc/consoleauth");
    // A wrong word changes nothing.
    EXPECT_FALSE(platform::console_secret_check(&s, platform::kPasswordShort, "alpine"));
    // The first five letters, "alpin", differ from "alpha", so the entry must not be rehashed;
    // otherwise a wrong guess would replace the secret.
    EXPECT_EQ(root.read_file("etc/consoleauth"), before);
    // The right one, in capitals and longer: accepted, and its entry now holds a crypt hash.
    EXPECT_TRUE(platform::console_secret_check(&s, platform::kPasswordShort, "ALPHAX"));
    const std::string after = root.read_file("etc/consoleauth");
    // The length stays 5 although six letters were typed: only the matching part is hashed, not
    // the extra "X".
    EXPECT_NE(line_of(after, "password_short").find("password_short 5 $y$"), std::string::npos) << after;
    // An entry can be upgraded only when its word is given, as the old digest does not reveal it.
    EXPECT_EQ(line_of(after, "password_long"), line_of(before, "password_long"));
    EXPECT_NE(line_of(after, "salt"), "");  // still needed by the other entries
    // The upgraded entry still takes its word, from memory and from the file.
    EXPECT_TRUE(platform::console_secret_check(&s, platform::kPasswordShort, "alpha"));
    // A fresh load from the file, which shows that the upgrade was saved and not just kept in s.
    auto reloaded = platform::console_secrets();
    EXPECT_TRUE(platform::console_secret_matches(reloaded, platform::kPasswordShort, "alpha"));
    EXPECT_FALSE(platform::console_secret_matches(reloaded, platform::kPasswordShort, "alphx"));
    EXPECT_TRUE(platform::console_secret_matches(reloaded, platform::kStopWordLong, "stopstop"));
    EXPECT_TRUE(platform::console_secret_matches(reloaded, platform::kConsolePassword, "zulmo"));
    // Once every entry is upgraded the salt goes.
    for (auto [id, word] : {std::pair{platform::kPasswordLong, "alphabeta"}, {platform::kStopWordShort, "stop"},
                            {platform::kStopWordLong, "stopstop"}}) {
        // The check works on the secrets passed in, here the reloaded copy. The third word
        // upgrades the last old digest, after which nothing uses the salt.
        EXPECT_TRUE(platform::console_secret_check(&reloaded, id, word)) << word;
    }
    EXPECT_EQ(line_of(root.read_file("etc/consoleauth"), "salt"), "");
}

TEST_F(ConsoleSecretsFile, HashesOfAnotherMethodOrCostAreRefused) {
    TempBoardRoot root(/*provision=*/false);
    // A genuine hash made at the fixture's cost, from which the costlier case below is built.
    const std::string good = platform::secret_hash("alpha");
    ASSERT_EQ(good.rfind("$y$", 0), 0u) << good;
    struct Case {
        const char* name;
        std::string hash;
        bool loads;
    };
    // The costlier yescrypt case keeps the salt and digest of the good hash and swaps only the
    // parameter field: the search from position 3 finds the "$" that ends it. Checking a word
    // against such a hash, or one with 999999999 rounds, would take that much work, so it has to
    // be refused on loading.
    const Case cases[] = {
        {"the board's own", good, true},
        {"SHA-256-crypt at its default rounds", "$5$saltsalt$0123456789012345678901234567890123456789012", true},
        {"yescrypt far above the default cost", "$y$jFT$" + good.substr(good.find('$', 3) + 1), false},
        {"SHA-256-crypt with a billion rounds", "$5$rounds=999999999$salt$abc", false},
        {"MD5-crypt", "$1$salt$abcdefghijklmnopqrstuv", false},
        {"a hash without a length", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (const char* name : {"password_short", "password_long", "stop_short", "stop_long"}) {
            // The four entries share one hash, since only loading is tested and no word is
            // compared. An empty hash leaves just the name and the length 5.
            text += std::string(name) + (c.hash.empty() ? " 5" : " 5 " + c.hash) + "\n";
        }
        root.write_file("etc/consoleauth", text);
        platform::ConsoleSecrets s;
        std::string error;
        // Loads by host path, bypassing the root lookup, and the error text is printed if the
        // result is not the one expected.
        EXPECT_EQ(platform::load_console_secrets_file((root.dir() / "etc/consoleauth").string(), &s, &error), c.loads)
            << error;
    }
}

}  // namespace
