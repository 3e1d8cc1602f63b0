#pragma once

// What the Linux layer learns about a process from /proc. Parsers take the
// file's text so they can be tested and fuzzed without processes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarnlow::os {

// The process's cgroup path: the unified ("0::") line, else the systemd
// hierarchy ("name=systemd") of cgroup v1.
std::optional<std::string> parseCgroupPath(std::string_view procCgroup);

// The application id of the XDG application unit that cgroupPath lies in
// (app[-<launcher>]-<AppID>-<RANDOM>.scope, app[-<launcher>]-<AppID>[@<RANDOM>].service,
// snap.<name>.<app>-<uuid>.scope gives <name>), with \xNN escapes undone.
std::optional<std::string> xdgApplicationId(std::string_view cgroupPath);

// The first line of text, without its newline, taken off text.
std::string_view nextLine(std::string_view& text);

// A field of /proc/PID/status ("PPid", "Tgid", ...): what follows its
// name's colon, the blanks after the colon taken off.
std::optional<std::string_view> statusField(std::string_view procStatus, std::string_view name);

// The PPid field of /proc/PID/status.
std::optional<pid_t> parseParentPid(std::string_view procStatus);

// The Tgid field of /proc/PID/status (of any thread): the thread's process.
std::optional<pid_t> parseThreadGroup(std::string_view procStatus);

// The start time field of /proc/PID/stat (in clock ticks since boot). The
// command name before it is in parentheses and may hold any text, so the
// fields are counted from its last ')'.
std::optional<unsigned long long> parseStartTicks(std::string_view procStat);

// The pids of a children file (/proc/PID/task/TID/children: blank separated).
std::vector<pid_t> parseChildren(std::string_view text);

// The file name of an executable's path as /proc/PID/exe shows it. A file
// replaced while it runs (" (deleted)") is the same executable as its path.
std::string executableName(std::string_view exePath);

// A descriptor this layer only reads through (a file of /proc, a path, the
// socket table's socket), closed when done: nothing written through it can be
// lost, so the close's result is of no use.
class ReadDescriptor {
public:
    explicit ReadDescriptor(int fd) : fd_(fd) {}
    ~ReadDescriptor();
    ReadDescriptor(const ReadDescriptor&) = delete;
    ReadDescriptor& operator=(const ReadDescriptor&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// At most limit bytes of a small file of /proc (or a file laid out like one);
// nothing when it cannot be read.
std::optional<std::string> readProcFile(const char* path, std::size_t limit = 1 << 20);

// The process a thread belongs to, by the thread's status file under procRoot
// (/proc has a directory for every thread id, listed or not). Nothing when
// that thread has ended, even if its process lives on: the number then names
// nobody, or, once reused, someone else.
std::optional<pid_t> threadGroupOf(pid_t thread, const std::filesystem::path& procRoot = "/proc");

// When pid started, as time since boot; nothing when its stat file cannot be read.
std::optional<std::chrono::nanoseconds> startTimeOf(pid_t pid, const std::filesystem::path& procRoot = "/proc");

// Readers of one process's files; nothing when the file cannot be read.
std::optional<std::string> cgroupPathOf(pid_t pid);
std::optional<pid_t> parentPidOf(pid_t pid);
std::optional<std::string> executableNameOf(pid_t pid);
// The executable's path, " (deleted)" taken off: it names the same program
// before and after the file is replaced (a package upgrade).
std::optional<std::string> executablePathOf(pid_t pid);
// The kernel's short name of the process (/proc/PID/comm).
std::optional<std::string> commandNameOf(pid_t pid);

} // namespace tarnlow::os
