// The one reader of decimal numbers in kernel and server text.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <tarnlow/decimal.hpp>

using tarnlow::parseDecimal;

namespace {

// Every reader of numbers takes the same form: all of the text, an optional
// '-' and digits, within the type and the bounds asked for.
TEST(Decimal, WholeTextWithinTypeAndBounds) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> wide;   // as std::int64_t, full range
        std::optional<pid_t> pid;           // as pid_t in 1..max, as pids are read
        std::optional<std::uint64_t> inode; // as an unsigned 64-bit number
    };
    constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();
    for (const auto& c : std::vector<Case>{
             {"42", 42, 42, 42u},
             {"007", 7, 7, 7u},
             {"0", 0, std::nullopt, 0u},
             {"-0", 0, std::nullopt, 0u},
             {"-1", -1, std::nullopt, std::nullopt},
             {"2147483647", 2147483647, 2147483647, 2147483647u},
             {"2147483648", 2147483648, std::nullopt, 2147483648u}, // beyond pid_t
             {"9223372036854775807", kInt64Max, std::nullopt, 9223372036854775807u},
             {"9223372036854775808", std::nullopt, std::nullopt, 9223372036854775808u},
             {"-9223372036854775808", kInt64Min, std::nullopt, std::nullopt},
             {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt},
             {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt}, // beyond 64 bits
             {"", std::nullopt, std::nullopt, std::nullopt},
             {"-", std::nullopt, std::nullopt, std::nullopt},
             {"--1", std::nullopt, std::nullopt, std::nullopt},
             {"+1", std::nullopt, std::nullopt, std::nullopt},
             {" 1", std::nullopt, std::nullopt, std::nullopt},
             {"1 ", std::nullopt, std::nullopt, std::nullopt},
             {"1\n", std::nullopt, std::nullopt, std::nullopt},
             {"4x", std::nullopt, std::nullopt, std::nullopt},
             {"0x10", std::nullopt, std::nullopt, std::nullopt},
             {"1.0", std::nullopt, std::nullopt, std::nullopt},
             {"\xd9\xa1", std::nullopt, std::nullopt, std::nullopt}, // a digit, but not an ASCII one
         }) {
        EXPECT_EQ(parseDecimal<std::int64_t>(c.text), c.wide) << c.text;
        EXPECT_EQ(parseDecimal<pid_t>(c.text, 1), c.pid) << c.text;
        EXPECT_EQ(parseDecimal<std::uint64_t>(c.text), c.inode) << c.text;
    }
    // Bounds are inclusive, and bytes after a NUL still count against the text.
    EXPECT_EQ(parseDecimal<int>("10", 0, 10), 10);
    EXPECT_EQ(parseDecimal<int>("11", 0, 10), std::nullopt);
    EXPECT_EQ(parseDecimal<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(parseDecimal<std::uint32_t>("4294967296"), std::nullopt);
    EXPECT_EQ(parseDecimal<int>(std::string_view("12\0"
                                                 "3",
                                                 4)),
              std::nullopt);
}

} // namespace
