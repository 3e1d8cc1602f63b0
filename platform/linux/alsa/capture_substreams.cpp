#include "capture_substreams.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tarnlow::os::alsa {
namespace {

// The kernel's files are small; these bounds only keep garbage from costing much.
constexpr std::size_t kStatusLimit = 4096;
constexpr std::size_t kCardsLimit = 64 * 1024;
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

std::optional<long long> number(std::string_view s) {
    long long value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// The decimal number after prefix in name ("card12" -> 12); suffix must follow it exactly.
std::optional<int> numbered(std::string_view name, std::string_view prefix, std::string_view suffix = {}) {
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<int>(*number(digits));
}

// At most limit bytes of a file; nothing when it cannot be opened or read.
std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string text(limit, '\0');
    std::size_t used = 0;
    while (used < limit) {
        const ssize_t n = ::read(fd, text.data() + used, limit - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(used);
    return text;
}

// The numbered entries of a directory whose names are prefix<N>suffix.
std::vector<std::pair<int, std::filesystem::path>>
numberedEntries(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix = {}) {
    std::vector<std::pair<int, std::filesystem::path>> found;
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    int seen = 0;
    for (; !error && it != std::filesystem::directory_iterator() && seen < kEntryLimit; it.increment(error), ++seen) {
        const std::string name = it->path().filename().string();
        if (const auto n = numbered(name, prefix, suffix)) found.emplace_back(*n, it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

SubstreamStatus parseSubstreamStatus(std::string_view text) {
    SubstreamStatus status;
    text = text.substr(0, kStatusLimit);
    if (trim(text) == "closed") return status;
    status.open = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = trim(line.substr(0, colon));
        const auto value = trim(line.substr(colon + 1));
        if (key == "state" && status.state.empty()) {
            status.state = bounded(value);
        } else if (key == "owner_pid" && !status.owner) {
            if (const auto pid = number(value); pid && *pid > 0 && *pid <= 0x3fffffff) {
                status.owner = static_cast<pid_t>(*pid);
            }
        }
    }
    return status;
}

std::map<int, CardName> parseCards(std::string_view text) {
    std::map<int, CardName> cards;
    text = text.substr(0, kCardsLimit);
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // " 0 [Loopback       ]: Loopback - Loopback"
        line = trim(line);
        const auto open = line.find(" [");
        const auto close = line.find("]: ");
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
        const auto card = number(trim(line.substr(0, open)));
        if (!card || *card < 0 || *card > 0xffff) continue;
        CardName name;
        name.id = bounded(trim(line.substr(open + 2, close - open - 2)));
        const auto rest = line.substr(close + 3);
        const auto dash = rest.find(" - ");
        name.driver = bounded(trim(rest.substr(0, dash)));
        if (dash != std::string_view::npos) name.name = bounded(trim(rest.substr(dash + 3)));
        cards.emplace(static_cast<int>(*card), std::move(name));
    }
    return cards;
}

std::optional<pid_t> parseThreadGroup(std::string_view procStatus) {
    procStatus = procStatus.substr(0, kStatusLimit);
    while (!procStatus.empty()) {
        const auto end = procStatus.find('\n');
        const auto line = procStatus.substr(0, end);
        procStatus = end == std::string_view::npos ? std::string_view{} : procStatus.substr(end + 1);
        if (!line.starts_with("Tgid:")) continue;
        if (const auto pid = number(trim(line.substr(5))); pid && *pid > 0 && *pid <= 0x3fffffff) {
            return static_cast<pid_t>(*pid);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<pid_t> owningProcess(pid_t owner, const std::filesystem::path& procRoot) {
    if (owner <= 0) return std::nullopt;
    const auto text = readFile(procRoot / std::to_string(owner) / "status", kStatusLimit);
    return text ? parseThreadGroup(*text) : std::nullopt;
}

bool counts(const SubstreamStatus& status) { return status.open; }

bool readable(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::directory_iterator it(root, error);
    return !error;
}

std::vector<CaptureSubstream> readCaptureSubstreams(const std::filesystem::path& root) {
    std::vector<CaptureSubstream> substreams;
    std::map<int, CardName> cards;
    if (const auto text = readFile(root / "cards", kCardsLimit)) cards = parseCards(*text);
    for (const auto& [card, cardDir] : numberedEntries(root, "card")) {
        CardName name;
        if (const auto found = cards.find(card); found != cards.end()) name = found->second;
        if (const auto id = readFile(cardDir / "id", kNameLimit)) {
            if (const auto trimmed = trim(*id); !trimmed.empty()) name.id = bounded(trimmed);
        }
        for (const auto& [device, pcmDir] : numberedEntries(cardDir, "pcm", "c")) {
            for (const auto& [subdevice, subDir] : numberedEntries(pcmDir, "sub")) {
                CaptureSubstream substream{card, device, subdevice, {}, name};
                // A status file that cannot be read is an open device we know nothing of.
                const auto text = readFile(subDir / "status", kStatusLimit);
                substream.status = parseSubstreamStatus(text ? *text : std::string_view{});
                substreams.push_back(std::move(substream));
            }
        }
    }
    return substreams;
}

} // namespace tarnlow::os::alsa
