/*
 * Runs subst_variables, which replaces $$NAME$$ marks in a text buffer in place, and checks both
 * the resulting text and how many input bytes it used. Values come from g_values through the
 * lookup callback, so each test fills that map before calling run. The used count matters as much
 * as the text, because a caller feeding a page in chunks must offer the unused tail again.
 */
#include "web/page_subst.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> g_values;
// Returning -1 marks the name as unknown, and its marks then stay in the text as written.
int lookup(SubstRecord* r, void*) {
    auto it = g_values.find(r->name);
    if (it == g_values.end()) return -1;
    std::snprintf(r->value, sizeof r->value, "%s", it->second.c_str());
    return 0;
}

struct Out {
    std::string text;
    int used;
};
// The input is copied into a buffer of max_length bytes plus one, so it must not be longer than
// that. The result is cut by the returned length, not by a terminator.
Out run(const std::string& in, int max_length, bool final_chunk = false) {
    std::vector<char> buf(static_cast<std::size_t>(max_length) + 1, '\0');
    std::memcpy(buf.data(), in.data(), in.size());
    int used = -1;
    const int n = subst_variables(buf.data(), static_cast<int>(in.size()), max_length, &used,
                                  SubstOptions{lookup, nullptr, final_chunk});
    return {std::string(buf.data(), static_cast<std::size_t>(n)), used};
}

TEST(PageSubst, Cases) {
    g_values = {{"A", "alpha"}, {"EMPTY", ""}, {"NEST", "<$$A$$>"}, {"SELF", "x$$SELF$$"}, {"BIG", std::string(150, 'b')}};
    struct Case {
        const char* name;
        std::string in;
        int max;
        bool final_chunk;
        std::string want;
        int want_used;
    };
    const std::string self_nested = "xxxx$$SELF$$";  // four levels deep, then left alone
    // The used number counts input bytes, not output: "$$NEST$$" uses 8 and gives the 7 bytes of
    // "<alpha>". With BIG, 1 + 150 bytes exceed the limit of 100, so work stops after "x" with 1
    // used; a limit of 160 holds all 152.
    const Case kCases[] = {
        {"plain text passes", "hello", 100, false, "hello", 5},
        {"one variable", "a $$A$$ b", 100, false, "a alpha b", 9},
        {"unknown keeps marks", "$$NOPE$$ $$A$$", 100, false, "$$NOPE$$ alpha", 14},
        {"empty value", "[$$EMPTY$$]", 100, false, "[]", 11},
        {"value naming a variable", "$$NEST$$", 100, false, "<alpha>", 8},
        {"self reference is bounded", "$$SELF$$", 100, false, self_nested, 8},
        {"cut variable held back", "ab $$A", 100, false, "ab ", 3},
        {"trailing single dollar held back", "ab $", 100, false, "ab ", 3},
        {"trailing double dollar is a mark", "ab $$", 100, false, "ab ", 3},
        {"at end of file nothing is held", "ab $$A", 100, true, "ab $$A", 6},
        {"trailing dollar at end of file", "ab $", 100, true, "ab $", 4},
        {"value that does not fit waits", "x$$BIG$$y", 100, false, "x", 1},
        {"value that fits", "x$$BIG$$y", 160, false, "x" + std::string(150, 'b') + "y", 9},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Out o = run(c.in, c.max, c.final_chunk);
        EXPECT_EQ(o.text, c.want);
        EXPECT_EQ(o.used, c.want_used);
    }
}

TEST(PageSubst, WithoutLookupTheTextStays) {
    char buf[32] = "a $$A$$";
    int used = 0;
    EXPECT_EQ(subst_variables(buf, 7, 31, &used, SubstOptions{}), 7);
    EXPECT_EQ(used, 7);
    EXPECT_STREQ(buf, "a $$A$$");
}

// Feeding a page in chunks the way the server does (reading again what was not used) gives
// the same text as substituting it whole, wherever the chunks are cut.
TEST(PageSubst, ChunkedEqualsWhole) {
    g_values = {{"A", "alpha"}, {"LONGER", "0123456789"}, {"NEST", "<$$A$$>"}};
    const std::string page = "<p>$$A$$ and $$LONGER$$, $$NEST$$ $ 5$ $$NOPE$$ end$$A$$$";
    const Out whole = run(page, 1000, true);
    // The longest mark, $$LONGER$$, has 10 characters, so a piece of 11 can hold any mark of this
    // page whole.
    for (int step = 11; step < 40; ++step) {
        SCOPED_TRACE(step);
        std::string got;
        std::size_t pos = 0;
        while (pos < page.size()) {
            const std::string piece = page.substr(pos, static_cast<std::size_t>(step));
            const bool last = pos + piece.size() >= page.size();
            Out o = run(piece, step + 512, last);
            // A piece of which nothing was used is passed on as it stands; otherwise pos would
            // never move and the loop would not end.
            if (o.used == 0) o = {piece, static_cast<int>(piece.size())};
            got += o.text;
            pos += static_cast<std::size_t>(o.used);
        }
        EXPECT_EQ(got, whole.text);
    }
}

}  // namespace
