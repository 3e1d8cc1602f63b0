#include "proc_table.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <tarnlow/decimal.hpp>

#include "procfs.hpp"

namespace tarnlow::os {

namespace {

// A directory opened for reading; closed when done.
struct Directory {
    int fd = -1;
    DIR* dir = nullptr;
    explicit Directory(const std::filesystem::path& path) {
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A descriptor that fdopendir refused is still ours to close; closing
        // a directory opened for reading can fail only for a bad descriptor.
        if (fd >= 0 && !(dir = fdopendir(fd))) (void)close(fd);
    }
    ~Directory() {
        if (dir) (void)closedir(dir);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Calls each with every entry's name; false when the listing failed on the way.
    template <typename Each>
    bool list(Each each) {
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(dir);
            if (!entry) return errno == 0;
            each(entry->d_name);
        }
    }
};

} // namespace

void Descriptors::add(int number, std::string_view target) {
    if (auto inode = socketInodeOf(target)) {
        sockets_.push_back(*inode);
        socketNumbers_.push_back(number);
    } else if (target.starts_with('/')) {
        paths_.append(target);
        files_.emplace_back(number, static_cast<std::uint32_t>(paths_.size()));
    }
}

void Descriptors::done() {
    sockets_.shrink_to_fit();
    socketNumbers_.shrink_to_fit();
    paths_.shrink_to_fit();
    files_.shrink_to_fit();
}

Descriptor Descriptors::Iterator::operator*() const {
    const std::size_t start = at_ == 0 ? 0 : list_->files_[at_ - 1].second;
    const auto& [number, end] = list_->files_[at_];
    return {number, std::string_view(list_->paths_).substr(start, end - start)};
}

std::optional<ino_t> socketInodeOf(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
    return parseDecimal<ino_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

std::optional<Descriptors> readDescriptors(const std::filesystem::path& procRoot, pid_t pid) {
    if (pid <= 0) return std::nullopt;
    Directory fds(procRoot / std::to_string(pid) / "fd");
    if (!fds.dir) return std::nullopt;
    Descriptors found;
    std::array<char, 4096> target;
    const bool listed = fds.list([&](const char* name) {
        const auto number = parseDecimal<int>(name, 0);
        if (!number) return;
        // A descriptor closed since it was listed is not there.
        const ssize_t n = readlinkat(fds.fd, name, target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return;
        found.add(*number, std::string_view(target.data(), static_cast<std::size_t>(n)));
    });
    if (!listed) return std::nullopt;
    found.done();
    return found;
}

std::vector<pid_t> childrenOf(pid_t pid, const std::filesystem::path& procRoot) {
    std::vector<pid_t> children;
    if (pid <= 0) return children;
    const auto tasks = procRoot / std::to_string(pid) / "task";
    Directory dir(tasks);
    if (!dir.dir) return children;
    // A thread that ends while its children are read has no more to tell;
    // a listing cut short, none after it.
    (void)dir.list([&](const char* name) {
        if (!parseDecimal<pid_t>(name, 1)) return;
        if (const auto text = readProcFile((tasks / name / "children").c_str()))
            for (pid_t child : parseChildren(*text)) children.push_back(child);
    });
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    return children;
}

std::vector<int> ownDescriptors() {
    Directory fds("/proc/self/fd");
    std::vector<int> numbers;
    if (!fds.dir) return numbers;
    (void)fds.list([&](const char* name) {
        // A listing cut short leaves the descriptors listed so far.
        if (auto fd = parseDecimal<int>(name, 0); fd && *fd != fds.fd) numbers.push_back(*fd);
    });
    return numbers;
}

DeviceHolders deviceHolders(ProcTable& table, const std::vector<std::string>& devices) {
    DeviceHolders holders;
    if (devices.empty() || !table.processes()) return holders;
    for (pid_t pid : *table.processes()) {
        const auto& descriptors = table.descriptors(pid);
        if (!descriptors) continue;
        for (const auto& device : devices) {
            const bool holds = std::any_of(descriptors->begin(), descriptors->end(),
                                           [&](Descriptor held) { return held.target == device; });
            if (holds) holders[device].push_back(pid);
        }
    }
    for (auto& [device, pids] : holders) std::sort(pids.begin(), pids.end());
    return holders;
}

const std::optional<std::vector<pid_t>>& ProcTable::processes() {
    if (processes_) return *processes_;
    Directory proc(root_);
    std::vector<pid_t> pids;
    const bool listed = proc.dir && proc.list([&](const char* name) {
        if (auto pid = parseDecimal<pid_t>(name, 1)) pids.push_back(*pid);
    });
    processes_.emplace(listed ? std::optional(std::move(pids)) : std::nullopt);
    return *processes_;
}

const std::optional<Descriptors>& ProcTable::descriptors(pid_t pid) {
    auto found = descriptors_.find(pid);
    if (found == descriptors_.end()) {
        cpuTime(pid); // first
        found = descriptors_.emplace(pid, readDescriptors(root_, pid)).first;
    }
    return found->second;
}

const std::optional<std::chrono::nanoseconds>& ProcTable::cpuTime(pid_t pid) {
    auto found = cpuTime_.find(pid);
    if (found == cpuTime_.end()) {
        // The clock of the whole thread group, exact to the nanosecond: no
        // two processes' run to the same. Anyone may read it.
        std::optional<std::chrono::nanoseconds> time;
        clockid_t clock{};
        timespec used{};
        if (pid > 0 && root_ == "/proc" && clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &used) == 0)
            time = std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
        found = cpuTime_.emplace(pid, time).first;
    }
    return found->second;
}

const std::optional<std::string>& ProcTable::status(pid_t pid) {
    auto found = status_.find(pid);
    if (found == status_.end()) {
        std::optional<std::string> text;
        if (pid > 0) text = readProcFile((root_ / std::to_string(pid) / "status").c_str());
        found = status_.emplace(pid, std::move(text)).first;
    }
    return found->second;
}

} // namespace tarnlow::os
