#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnlow::detail {

// The NFC form of text; text unchanged when it is not valid UTF-8.
std::string nfc(std::string_view text);

// ids without empty texts or repeats, in code-point order (byte order of
// UTF-8 is code-point order), as they are: for ids in their NFC form already.
std::vector<std::string> sortedIds(std::vector<std::string> ids);

// The NFC forms of ids, sorted (sortedIds).
std::vector<std::string> normalizedIds(std::vector<std::string> ids);

// text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view text);

} // namespace tarnlow::detail
