#pragma once

// What the fuzz targets share: a check that stays on in every build type (a
// failed check aborts, which libFuzzer reports as a crash with the input), and
// the split of an input into NUL-separated pieces.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                         \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The pieces between NULs; n NULs give n + 1 pieces, empty ones included.
inline std::vector<std::string> splitOnNul(std::string_view input) {
    std::vector<std::string> pieces;
    for (;;) {
        auto nul = input.find('\0');
        pieces.emplace_back(input.substr(0, nul));
        if (nul == std::string_view::npos) return pieces;
        input.remove_prefix(nul + 1);
    }
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, then one or more ASCII digits; the magnitude without leading
// zeros, or nothing when text is not of that form. The sign is reported apart.
inline std::optional<std::string_view> decimalDigits(std::string_view text, bool allowPlus, bool& negative) {
    negative = false;
    if (!text.empty() && (text.front() == '-' || (allowPlus && text.front() == '+'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!isDigit(c)) return std::nullopt;
    auto first = text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// The value of a decimal in [min, max], computed digit by digit in 128 bits;
// nothing when text is not a decimal or lies outside.
inline std::optional<__int128> decimalIn(std::string_view text, bool allowPlus, __int128 min, __int128 max) {
    bool negative = false;
    auto digits = decimalDigits(text, allowPlus, negative);
    if (!digits || digits->size() > 20) return std::nullopt;
    __int128 value = 0;
    for (char c : *digits) value = value * 10 + (c - '0');
    if (negative) value = -value;
    if (value < min || value > max) return std::nullopt;
    return value;
}

} // namespace fuzz
