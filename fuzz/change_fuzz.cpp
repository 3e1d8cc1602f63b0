// The lines of watch mode. The input split on NUL is one poll's identifiers;
// the whole input, NULs and line breaks included, is also an error message.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>
#include <tarnlow/change.hpp>
#include <utf8proc.h>

#include "check.hpp"

namespace {

// Well-formed UTF-8 as Unicode defines it: shortest form, no surrogates,
// nothing above U+10FFFF.
bool wellFormed(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead == 0xE0)
            length = 3, low = 0xA0;
        else if (lead == 0xED)
            length = 3, high = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF)
            length = 3;
        else if (lead == 0xF0)
            length = 4, low = 0x90;
        else if (lead == 0xF4)
            length = 4, high = 0x8F;
        else if (lead >= 0xF1 && lead <= 0xF3)
            length = 4;
        else
            return false;
        if (text.size() - i < length) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// utf8proc's own NFC of a NUL-free, well-formed text.
std::string referenceNfc(const std::string& text) {
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> out(
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str())), &std::free);
    FUZZ_CHECK(out != nullptr);
    return reinterpret_cast<const char*>(out.get());
}

// A line: one JSON object with one member named key, on one line, in UTF-8.
nlohmann::json member(const std::string& line, const char* key) {
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(wellFormed(line));
    auto value = nlohmann::json::parse(line, nullptr, false);
    FUZZ_CHECK(!value.is_discarded());
    FUZZ_CHECK(value.is_object() && value.size() == 1 && value.contains(key));
    return value[key];
}

std::vector<std::string> reportedIds(const std::string& line) {
    const auto apps = member(line, "inputApps");
    FUZZ_CHECK(apps.is_array());
    std::vector<std::string> ids;
    for (const auto& app : apps) {
        FUZZ_CHECK(app.is_string());
        ids.push_back(app.get<std::string>());
    }
    // Byte order of UTF-8 is code-point order; char_traits<char> compares as unsigned.
    FUZZ_CHECK(std::is_sorted(ids.begin(), ids.end()));
    FUZZ_CHECK(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
    return ids;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);

    const auto error = tarnlow::Change::errorLine(input);
    if (wellFormed(input))
        FUZZ_CHECK(member(error, "error") == input);
    else
        FUZZ_CHECK(error == R"({"error":"unknown"})");

    const auto ids = fuzz::splitOnNul(input);
    bool writable = true;
    std::set<std::string> expected;
    for (const auto& id : ids) {
        if (id.empty()) continue;
        if (!wellFormed(id))
            writable = false;
        else
            expected.insert(referenceNfc(id));
    }
    const std::vector<std::string> expectedIds(expected.begin(), expected.end());

    tarnlow::Change change;
    const auto first = change.next(ids);
    FUZZ_CHECK(first.has_value() == writable); // the first list is always news
    if (first) FUZZ_CHECK(reportedIds(*first) == expectedIds);

    // The same list again, in another order and with repeats, is no news.
    FUZZ_CHECK(!change.next(ids));
    auto shuffled = ids;
    std::reverse(shuffled.begin(), shuffled.end());
    shuffled.insert(shuffled.end(), ids.begin(), ids.end());
    shuffled.push_back("");
    FUZZ_CHECK(!change.next(shuffled));

    // With cameras, the same list as either set: both members, each the list
    // normalised, in key order; the same pair again is no news, and the list
    // moving to the other set is.
    tarnlow::Change pair;
    const auto cameras = pair.next({}, ids);
    FUZZ_CHECK(cameras.has_value() == writable);
    if (cameras) {
        FUZZ_CHECK(cameras->starts_with(R"({"cameraApps":[)"));
        const auto value = nlohmann::json::parse(*cameras);
        FUZZ_CHECK(value.size() == 2 && value["inputApps"].empty());
        FUZZ_CHECK(value["cameraApps"].get<std::vector<std::string>>() == expectedIds);
    }
    FUZZ_CHECK(!pair.next({}, shuffled));
    if (writable && !expectedIds.empty()) FUZZ_CHECK(pair.next(ids, {}).has_value());

    // One identifier fewer is news, and so is the full list after it.
    if (writable && !expectedIds.empty()) {
        auto fewer = expectedIds;
        fewer.pop_back();
        const auto line = change.next(fewer);
        FUZZ_CHECK(line && reportedIds(*line) == fewer);
        const auto again = change.next(ids);
        FUZZ_CHECK(again && *again == *first);
    }
    return 0;
}
