#pragma once

// Reading a decimal number written as text: the command line's, and what the
// kernel, a sound server or a client wrote (/proc's names and fields, socket
// inodes, pids in properties). For the tool and the platform layers; not part
// of core.hpp.

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tarnlow {

// The value of text when all of it is a decimal: an optional '-' and one or
// more ASCII digits (leading zeros allowed, "-0" is 0), and nothing else: no
// '+', no blanks, no trailing bytes. Nothing when it is not of that form, does
// not fit T, or lies outside [min, max].
template <std::integral T>
std::optional<T> parseDecimal(std::string_view text, T min = std::numeric_limits<T>::min(),
                              T max = std::numeric_limits<T>::max()) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    T value = 0;
    if constexpr (std::is_unsigned_v<T>) {
        // from_chars takes no sign for an unsigned type: a negative number
        // fits only when it is zero.
        const bool negative = first != last && *first == '-';
        if (negative) ++first;
        auto [end, error] = std::from_chars(first, last, value);
        if (first == last || error != std::errc() || end != last || (negative && value != 0)) return std::nullopt;
    } else {
        auto [end, error] = std::from_chars(first, last, value);
        if (first == last || error != std::errc() || end != last) return std::nullopt;
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

} // namespace tarnlow
