#include "sandboxes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tarnlow/decimal.hpp>

#include "procfs.hpp"

namespace tarnlow::os {

namespace {

constexpr std::size_t kKeyFileLimit = 64 * 1024;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The next field of text separated by blanks; text keeps what follows it.
std::string_view nextField(std::string_view& text) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const auto end = text.find_first_of(" \t");
    const auto field = text.substr(0, end);
    // At the last field end is npos: substr then takes all that is left, but remove_prefix needs
    // the real length.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return field;
}

// The type of the file system that fd (of this process, opened in pid's mount
// namespace) lies on, by the mount number the kernel shows for it.
std::optional<std::string> fileSystemOf(int fd, const std::string& mountInfo) {
    // The mount number comes from this process's own fdinfo, while mountInfo is the table of the
    // process whose root was opened; the number is what joins the two.
    const auto info = readProcFile(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), 4096);
    if (!info) return std::nullopt;
    const auto field = statusField(*info, "mnt_id");
    const auto mount = field ? parseDecimal<long>(trimmed(*field), 0) : std::nullopt;
    return mount ? mountFileSystem(mountInfo, *mount) : std::nullopt;
}

} // namespace

std::optional<std::string> parseFlatpakAppId(std::string_view keyFile) {
    std::optional<std::string> name;
    bool inApplication = false;
    while (!keyFile.empty()) {
        const auto line = trimmed(nextLine(keyFile));
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inApplication = line == "[Application]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inApplication || equals == std::string_view::npos || trimmed(line.substr(0, equals)) != "name") continue;
        const auto value = trimmed(line.substr(equals + 1));
        // An empty later value clears an earlier one: "name=a" followed by "name=" gives nothing.
        name = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    return name;
}

std::vector<pid_t> parseNamespacePids(std::string_view procStatus) {
    auto field = statusField(procStatus, "NSpid");
    std::vector<pid_t> pids;
    if (!field) return pids;
    std::string_view rest = *field;
    for (auto text = nextField(rest); !text.empty(); text = nextField(rest)) {
        const auto pid = parseDecimal<pid_t>(trimmed(text), 1);
        // One unreadable field voids the whole list: callers take the last entry as the innermost
        // pid, and a shortened list would pass an outer pid off as that.
        if (!pid) return {};
        pids.push_back(*pid);
    }
    return pids;
}

std::optional<std::string> mountFileSystem(std::string_view mountInfo, long mountId) {
    while (!mountInfo.empty()) {
        auto line = nextLine(mountInfo);
        auto rest = line;
        // In "36 35 0:31 / /run rw shared:1 - tmpfs tmpfs rw" the id is 36 and the scan stops at
        // "-" to give "tmpfs". The kernel writes blanks inside paths as \040, so splitting at
        // blanks keeps the fields whole.
        if (parseDecimal<long>(nextField(rest)) != mountId) continue;
        // The optional fields end with a lone "-"; the type comes next.
        for (auto field = nextField(rest); !field.empty(); field = nextField(rest))
            if (field == "-") return std::string(nextField(rest));
        return std::nullopt;
    }
    return std::nullopt;
}

std::string sandboxAppIdOf(pid_t pid, const std::filesystem::path& procRoot) {
    if (pid <= 0) return {};
    const auto processDir = procRoot / std::to_string(pid);
    // Opened as a path only: following the link asks no file system anything.
    const ReadDescriptor root(open((processDir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.fd() < 0) return {};
    const auto mounts = readProcFile((processDir / "mountinfo").c_str());
    if (!mounts || fileSystemOf(root.fd(), *mounts) != "tmpfs") return {};
    const ReadDescriptor info(openat(root.fd(), ".flatpak-info", O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat file {};
    if (info.fd() < 0 || fileSystemOf(info.fd(), *mounts) != "tmpfs" || fstat(info.fd(), &file) != 0 ||
        !S_ISREG(file.st_mode))
        return {};
    const auto text = readProcFile(("/proc/self/fd/" + std::to_string(info.fd())).c_str(), kKeyFileLimit);
    if (!text) return {};
    return parseFlatpakAppId(*text).value_or(std::string());
}

std::vector<pid_t> processesWithInnerPid(ProcTable& table, pid_t inner) {
    std::vector<pid_t> found;
    if (inner <= 0 || !table.processes()) return found;
    for (pid_t pid : *table.processes()) {
        const auto& status = table.status(pid);
        if (!status) continue;
        const auto pids = parseNamespacePids(*status);
        if (pids.size() > 1 && pids.back() == inner) found.push_back(pid);
    }
    return found;
}

} // namespace tarnlow::os
