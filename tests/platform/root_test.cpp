/*
 * Checks which roots are accepted and that a board path, however many ".." it holds, maps to a
 * place under the root.
 */
#include "platform/root.h"

#include <gtest/gtest.h>

namespace {

TEST(Root, RefusesEmptyAndHostRoot) {
    EXPECT_FALSE(platform::set_root(""));
    EXPECT_FALSE(platform::set_root("/"));
    // This climbs no higher than "/", so it is refused like the line above.
    EXPECT_FALSE(platform::set_root("/../.."));
}

TEST(Root, MapsBoardPathsInsideTheRoot) {
    // The trailing slash is dropped: the results below have a single slash after boardroot.
    ASSERT_TRUE(platform::set_root("/tmp/boardroot/"));
    struct Case { const char* in; const char* want; };
    const Case kCases[] = {
        {"/home/config1", "/tmp/boardroot/home/config1"},
        {"/mnt/nand21/7.pre", "/tmp/boardroot/mnt/nand21/7.pre"},
        {"/../../etc/passwd", "/tmp/boardroot/etc/passwd"},
        {"/home/../../../x", "/tmp/boardroot/x"},
        {"home//http/./a", "/tmp/boardroot/home/http/a"},
        {"/", "/tmp/boardroot/"},
        {"..", "/tmp/boardroot/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::map_path(c.in), c.want);
    }
}

}  // namespace
