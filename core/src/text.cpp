#include "text.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace tarnlow::detail {

namespace {
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
} // namespace

std::string nfc(std::string_view text) {
    if (isAscii(text)) return std::string(text); // ASCII is its own NFC form
    utf8proc_uint8_t* out = nullptr;
    // The length is passed and UTF8PROC_NULLTERM is not set, so a NUL inside text does not end it.
    auto n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) return std::string(text);
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::vector<std::string> sortedIds(std::vector<std::string> ids) {
    std::erase_if(ids, [](const std::string& id) { return id.empty(); });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<std::string> normalizedIds(std::vector<std::string> ids) {
    for (auto& id : ids) id = nfc(id);
    return sortedIds(std::move(ids));
}

std::string repairUtf8(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        } else {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so the loop advances and a good character after a bad byte
            // survives: FF 41 becomes U+FFFD, then "A".
            n = 1;
        }
        p += n;
        left -= n;
    }
    return out;
}

} // namespace tarnlow::detail
