/*
 * Walks the card, pcm and sub directories under a root and gives one record for each capture
 * substream found. numberedEntries() picks and sorts the entries at each level, readFile() fetches
 * the small text files with a size bound, and parseSubstreamStatus() turns a status text into open
 * or closed and an owner. No state is kept between calls, so each one reads the files afresh.
 * Doubt about a status counts as open, while a directory that cannot be listed just adds nothing.
 */
#include "capture_substreams.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <tarnlow/decimal.hpp>

#include "procfs.hpp"

namespace tarnlow::os::alsa {
namespace {

// The kernel's files are small; these bounds only keep garbage from costing much.
constexpr std::size_t kStatusLimit = 4096;
// Bounds both what is read of a card's id file and what bounded() keeps.
constexpr std::size_t kNameLimit = 80;
constexpr int kEntryLimit = 4096; // entries looked at per directory

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Printable ASCII only, at most kNameLimit characters.
std::string bounded(std::string_view s) {
    std::string out;
    for (const char c : s.substr(0, kNameLimit)) {
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

// The decimal number after prefix in name ("card12" -> 12); suffix must follow it exactly.
std::optional<int> numbered(std::string_view name, std::string_view prefix, std::string_view suffix = {}) {
    // The length test demands at least one character between prefix and suffix, and keeps the two
    // from overlapping. With "pcm" and "c", "pcm0c" gives 0, while "pcmc" and "pcm0p" give
    // nothing.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Nine digits are at most 999999999, which fits an int. The digit test also refuses a sign.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return parseDecimal<int>(digits);
}

std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
    return readProcFile(path.c_str(), limit);
}

// The numbered entries of a directory whose names are prefix<N>suffix.
std::vector<std::pair<int, std::filesystem::path>>
numberedEntries(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix = {}) {
    std::vector<std::pair<int, std::filesystem::path>> found;
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    int seen = 0;
    // The error is tested first: a directory that cannot be opened gives an empty list, and a
    // failure midway keeps the entries found so far.
    for (; !error && it != std::filesystem::directory_iterator() && seen < kEntryLimit; it.increment(error), ++seen) {
        const std::string name = it->path().filename().string();
        if (const auto n = numbered(name, prefix, suffix)) found.emplace_back(*n, it->path());
    }
    // Directory order is arbitrary. Sorting by number puts card2 before card10 and gives
    // readCaptureSubstreams() its promised order.
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

SubstreamStatus parseSubstreamStatus(std::string_view text) {
    SubstreamStatus status;
    text = text.substr(0, kStatusLimit);
    // Trimmed because the text may end in a newline; an empty text is not "closed" and so goes on
    // as open.
    if (trim(text) == "closed") return status;
    status.open = true;
    // Stops at the first owner that parses; an owner_pid line with a bad number is passed over.
    while (!text.empty() && !status.owner) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto colon = line.find(':');
        // Blanks before the colon are allowed: "owner_pid   : 1234" gives the owner 1234.
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "owner_pid") continue;
        // The lower bound of 1 turns "owner_pid: 0" into no owner, while the substream stays open.
        status.owner = parseDecimal<pid_t>(trim(line.substr(colon + 1)), 1, 0x3fffffff);
    }
    return status;
}

// Only opening the directory counts: an empty one is readable, which tells "no cards" from "no
// ALSA".
bool readable(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::directory_iterator it(root, error);
    return !error;
}

std::vector<CaptureSubstream> readCaptureSubstreams(const std::filesystem::path& root) {
    std::vector<CaptureSubstream> substreams;
    for (const auto& [card, cardDir] : numberedEntries(root, "card")) {
        std::string cardId;
        // A card without a readable id is still listed, with an empty cardId.
        if (const auto id = readFile(cardDir / "id", kNameLimit)) cardId = bounded(trim(*id));
        // The suffix leaves out playback devices, whose names end in p.
        for (const auto& [device, pcmDir] : numberedEntries(cardDir, "pcm", "c")) {
            for (const auto& [subdevice, subDir] : numberedEntries(pcmDir, "sub")) {
                // A status file that cannot be read is an open device we know nothing of.
                const auto text = readFile(subDir / "status", kStatusLimit);
                substreams.push_back({card, device, subdevice, parseSubstreamStatus(text ? *text : ""), cardId});
            }
        }
    }
    return substreams;
}

} // namespace tarnlow::os::alsa
