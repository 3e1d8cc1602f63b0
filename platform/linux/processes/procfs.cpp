#include "procfs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <tarnlow/decimal.hpp>

namespace tarnlow::os {

namespace {

// Where the thread group is, in a status file: near the top.
constexpr std::size_t kStatusLimit = 4096;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescapeUnitName(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // \x2d becomes 2 * 16 + 13 = 45, a dash. The escape needs four characters in all; one cut
        // short or with a wrong digit is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            int hi = hexDigit(text[i + 2]), lo = hexDigit(text[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Splits on '-' (ids and launchers have theirs escaped).
std::vector<std::string_view> dashFields(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        auto dash = text.find('-');
        // There is at least one field, and neighbouring dashes give an empty one: a--b splits into
        // a, nothing and b.
        fields.push_back(text.substr(0, dash));
        if (dash == std::string_view::npos) return fields;
        text.remove_prefix(dash + 1);
    }
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test comes first, since the unsigned subtraction would wrap for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::string> unitApplicationId(std::string_view unit) {
    if (unit.starts_with("snap.") && endsWith(unit, ".scope")) {
        auto name = unit.substr(5);
        auto dot = name.find('.');
        // The unit snap.scope passes both tests above but leaves only scope here, with no dot to
        // end a name.
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        return unescapeUnitName(name.substr(0, dot));
    }
    if (!unit.starts_with("app-")) return std::nullopt;
    std::vector<std::string_view> fields;
    if (endsWith(unit, ".scope")) {
        fields = dashFields(unit.substr(0, unit.size() - 6));
        if (fields.size() != 3 && fields.size() != 4) return std::nullopt;
        fields.pop_back(); // the random part
    } else if (endsWith(unit, ".service")) {
        auto name = unit.substr(0, unit.size() - 8);
        name = name.substr(0, name.find('@'));
        fields = dashFields(name);
        if (fields.size() != 2 && fields.size() != 3) return std::nullopt;
    } else {
        return std::nullopt;
    }
    auto id = fields.back();
    if (id.empty()) return std::nullopt;
    return unescapeUnitName(id);
}

// Linux adds this to the link when the file has been removed or replaced, as an upgrade does under
// a running program.
std::string_view withoutDeleted(std::string_view exePath) {
    constexpr std::string_view deleted = " (deleted)";
    if (endsWith(exePath, deleted)) exePath.remove_suffix(deleted.size());
    return exePath;
}

std::string procPath(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

} // namespace

std::string_view nextLine(std::string_view& text) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // Each call on text that is not empty takes at least one character off it, so the callers'
    // loops end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

ReadDescriptor::~ReadDescriptor() {
    if (fd_ >= 0) (void)close(fd_);
}

std::optional<std::string> readProcFile(const char* path, std::size_t limit) {
    const ReadDescriptor file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    const int fd = file.fd();
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer;
    while (text.size() < limit) {
        const std::size_t wanted = std::min(buffer.size(), limit - text.size());
        const ssize_t n = read(fd, buffer.data(), wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // A /proc file is made whole for each read from its start, so a read
        // that returns less than asked has given all of it: no read for the end.
        if (static_cast<std::size_t>(n) < wanted) break;
    }
    return text;
}

std::optional<std::string> parseCgroupPath(std::string_view procCgroup) {
    std::optional<std::string> systemd;
    while (!procCgroup.empty()) {
        auto line = nextLine(procCgroup);
        // The 0:: line is the unified hierarchy and wins wherever it stands; the first
        // name=systemd line is the fallback when there is none.
        if (line.starts_with("0::")) return std::string(line.substr(3));
        auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        auto rest = line.substr(first + 1);
        if (rest.starts_with("name=systemd:") && !systemd) systemd = std::string(rest.substr(13));
    }
    return systemd;
}

std::optional<std::string> xdgApplicationId(std::string_view cgroupPath) {
    // The unit is the innermost path component that names one.
    while (!cgroupPath.empty()) {
        auto slash = cgroupPath.rfind('/');
        auto component = slash == std::string_view::npos ? cgroupPath : cgroupPath.substr(slash + 1);
        // A process may sit in a group below its unit, as in /app-org.example.App-12.scope/sub:
        // sub names no unit, so the search moves outwards.
        if (auto id = unitApplicationId(component)) return id;
        if (slash == std::string_view::npos) break;
        cgroupPath = cgroupPath.substr(0, slash);
    }
    return std::nullopt;
}

std::optional<std::string_view> statusField(std::string_view procStatus, std::string_view name) {
    while (!procStatus.empty()) {
        auto line = nextLine(procStatus);
        // The colon must follow at once, so a longer field name that begins the same does not
        // match.
        if (!line.starts_with(name) || line.substr(name.size(), 1) != ":") continue;
        line.remove_prefix(name.size() + 1);
        while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
        return line;
    }
    return std::nullopt;
}

std::optional<pid_t> parseParentPid(std::string_view procStatus) {
    const auto field = statusField(procStatus, "PPid");
    // 0 is accepted because the first process has no parent to name.
    return field ? parseDecimal<pid_t>(*field, 0) : std::nullopt;
}

std::optional<pid_t> parseThreadGroup(std::string_view procStatus) {
    auto field = statusField(procStatus.substr(0, kStatusLimit), "Tgid");
    if (!field) return std::nullopt;
    while (!field->empty() && std::string_view(" \t\r").find(field->back()) != std::string_view::npos)
        field->remove_suffix(1);
    return parseDecimal<pid_t>(*field, 1, 0x3fffffff);
}

std::optional<unsigned long long> parseStartTicks(std::string_view procStat) {
    const auto close = procStat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = procStat.substr(close + 1);
    // After the command name: state (field 3) ... starttime (field 22).
    for (int field = 3; field <= 22; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        const auto text = rest.substr(0, end);
        if (field == 22) return parseDecimal<unsigned long long>(text.substr(0, text.find('\n')));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return std::nullopt;
}

std::vector<pid_t> parseChildren(std::string_view text) {
    std::vector<pid_t> pids;
    while (!text.empty()) {
        const auto start = text.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const auto end = text.find_first_of(" \n");
        if (auto pid = parseDecimal<pid_t>(text.substr(0, end), 1)) pids.push_back(*pid);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    return pids;
}

std::string executableName(std::string_view exePath) {
    exePath = withoutDeleted(exePath);
    auto slash = exePath.rfind('/');
    return std::string(slash == std::string_view::npos ? exePath : exePath.substr(slash + 1));
}

// A thread's id has a directory under /proc even though listing /proc shows only the group
// leaders.
std::optional<pid_t> threadGroupOf(pid_t thread, const std::filesystem::path& procRoot) {
    if (thread <= 0) return std::nullopt;
    const auto text = readProcFile((procRoot / std::to_string(thread) / "status").c_str(), kStatusLimit);
    return text ? parseThreadGroup(*text) : std::nullopt;
}

std::optional<std::chrono::nanoseconds> startTimeOf(pid_t pid, const std::filesystem::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    const auto text = readProcFile((procRoot / std::to_string(pid) / "stat").c_str());
    const auto ticks = text ? parseStartTicks(*text) : std::nullopt;
    static const long perSecond = sysconf(_SC_CLK_TCK);
    if (!ticks || perSecond <= 0) return std::nullopt;
    return std::chrono::nanoseconds(*ticks * 1'000'000'000ull / static_cast<unsigned long long>(perSecond));
}

std::optional<std::string> cgroupPathOf(pid_t pid) {
    auto text = readProcFile(procPath(pid, "cgroup").c_str());
    return text ? parseCgroupPath(*text) : std::nullopt;
}

std::optional<pid_t> parentPidOf(pid_t pid) {
    auto text = readProcFile(procPath(pid, "status").c_str());
    return text ? parseParentPid(*text) : std::nullopt;
}

std::optional<std::string> executablePathOf(pid_t pid) {
    std::array<char, 4096> target;
    ssize_t n = readlink(procPath(pid, "exe").c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    return std::string(withoutDeleted(std::string_view(target.data(), static_cast<std::size_t>(n))));
}

std::optional<std::string> executableNameOf(pid_t pid) {
    auto path = executablePathOf(pid);
    if (!path) return std::nullopt;
    return executableName(*path);
}

std::optional<std::string> commandNameOf(pid_t pid) {
    auto text = readProcFile(procPath(pid, "comm").c_str());
    if (!text) return std::nullopt;
    // The kernel ends comm with one newline; just that one goes, as a name may hold its own.
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

} // namespace tarnlow::os
