// Text from clients and file names, made valid UTF-8.

#include <gtest/gtest.h>

#include "text.hpp"

namespace {

TEST(Text, RepairUtf8) {
    EXPECT_EQ(tarnlow::detail::repairUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(tarnlow::detail::repairUtf8("a\xFF"
                                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(tarnlow::detail::repairUtf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(tarnlow::detail::repairUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate
}

} // namespace
