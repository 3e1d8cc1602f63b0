/*
 * Walks the numbered entries of /proc directories and hands each to a callback, which stops the
 * walk by returning false. Directory owns the open handle for the length of a walk. A walk the
 * callback cut short still counts as success; false means that the directory could not be opened
 * or the pid was not positive.
 */
#include "process_descriptors.hpp"

#include <array>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <tarnlow/decimal.hpp>

namespace tarnlow::os {

namespace {

// A directory opened for reading; closed when done.
struct Directory {
    int fd = -1;
    DIR* dir = nullptr;
    explicit Directory(const std::filesystem::path& path) {
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Once fdopendir succeeds, dir owns fd and closedir closes both; only on failure is fd
        // closed here.
        if (fd >= 0 && !(dir = fdopendir(fd))) close(fd);
    }
    ~Directory() {
        if (dir) closedir(dir);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
};

} // namespace

bool forEachProcess(const std::filesystem::path& procRoot, const std::function<bool(pid_t)>& visit) {
    Directory proc(procRoot);
    if (!proc.dir) return false;
    while (const dirent* entry = readdir(proc.dir))
        if (auto pid = parseDecimal<pid_t>(entry->d_name, 1); pid && !visit(*pid)) break;
    return true;
}

bool forEachDescriptor(const std::filesystem::path& procRoot, pid_t pid,
                       const std::function<bool(std::string_view target)>& visit) {
    return forEachNumberedDescriptor(procRoot, pid, [&](int, std::string_view target) { return visit(target); });
}

bool forEachNumberedDescriptor(const std::filesystem::path& procRoot, pid_t pid,
                               const std::function<bool(int number, std::string_view target)>& visit) {
    if (pid <= 0) return false;
    Directory fds(procRoot / std::to_string(pid) / "fd");
    if (!fds.dir) return false;
    std::array<char, 4096> target;
    while (const dirent* entry = readdir(fds.dir)) {
        const auto number = parseDecimal<int>(entry->d_name, 0);
        if (!number) continue;
        const ssize_t n = readlinkat(fds.fd, entry->d_name, target.data(), target.size());
        // readlinkat does not mark a cut link, so a full 4096 bytes may be incomplete and is
        // skipped; so is a descriptor closed since it was listed.
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
        // The view points into target, which the next round overwrites, so visit must copy what it
        // keeps.
        if (!visit(*number, std::string_view(target.data(), static_cast<std::size_t>(n)))) break;
    }
    return true;
}

} // namespace tarnlow::os
