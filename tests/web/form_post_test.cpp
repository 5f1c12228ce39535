/*
 * Runs form bodies through web::parse_form_body and compares the resulting pairs, in order, with a
 * table. parse() starts each case with an empty FormVars and copies out only the counted entries.
 * Whether the sender is authenticated is part of a case, because it decides which names are kept.
 */
#include "web/form_post.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parse(const std::string& body, bool authenticated) {
    web::FormVars form;
    web::parse_form_body(body, authenticated, &form);
    Pairs out;
    for (int i = 0; i < form.vars.count; ++i) out.emplace_back(form.vars.pairs[i].name, form.vars.pairs[i].value);
    return out;
}

TEST(FormBody, Cases) {
    struct Case {
        const char* name;
        std::string body;
        bool authenticated;
        Pairs want;
    };
    std::string many;
    // Ten pairs more than the limit: k0 to k49 must be kept and k50 to k59 dropped without an
    // error.
    for (int i = 0; i < 60; ++i) many += "k" + std::to_string(i) + "=v&";
    Pairs first50;
    for (int i = 0; i < 50; ++i) first50.emplace_back("k" + std::to_string(i), "v");
    const Case kCases[] = {
        {"two pieces", "a=1&b=2", true, {{"a", "1"}, {"b", "2"}}},
        {"a piece without = joins the next name", "a=1&junk&b=2", true, {{"a", "1"}, {"junk&b", "2"}}},
        {"values are decoded, names not", "n%41+x=x%41+y", true, {{"n%41+x", "xA y"}}},
        {"empty value", "a=&b=", true, {{"a", ""}, {"b", ""}}},
        {"no = ends the parse", "a=1&b", true, {{"a", "1"}}},
        {"a stranger keeps only dot names", ".PASSWORD=pw&IF0IPADDRESS=1.2.3.4&.REDIRECT=x.htm", false,
         {{".PASSWORD", "pw"}, {".REDIRECT", "x.htm"}}},
        {"at most 50 pieces", many, true, first50},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.body, c.authenticated), c.want);
    }
}

}  // namespace
