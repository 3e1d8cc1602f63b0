#pragma once

// What /proc shows of every process: the list of processes, and each one's
// descriptors and status file, each read when first asked and then kept for
// as long as the table lives. The one walk over /proc: every question about
// all processes, or about what one holds open, is answered from a table, and
// a look that asks several of them (who holds a connection, a device, the
// server's memory; who is inner in a sandbox) reads each file once.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tarnlow::os {

// One of a process's descriptors: its number and what its /proc/PID/fd link
// reads ("socket:[123]", "/dev/snd/pcmC0D0c", "/memfd:pipewire-memfd:...").
struct Descriptor {
    int number = -1;
    std::string target;
};

class ProcTable {
public:
    explicit ProcTable(std::filesystem::path root = "/proc") : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    // Every process under the root; nothing when it cannot be read.
    const std::optional<std::vector<pid_t>>& processes();
    // pid's descriptors; nothing when they cannot be read (the process has
    // ended, or keeps them from us).
    const std::optional<std::vector<Descriptor>>& descriptors(pid_t pid);
    // The text of pid's status file (a thread's too); nothing when unreadable.
    const std::optional<std::string>& status(pid_t pid);

private:
    std::filesystem::path root_;
    std::optional<std::optional<std::vector<pid_t>>> processes_;
    std::unordered_map<pid_t, std::optional<std::vector<Descriptor>>> descriptors_;
    std::unordered_map<pid_t, std::optional<std::string>> status_;
};

// Reads pid's descriptors from procRoot without keeping them.
std::optional<std::vector<Descriptor>> readDescriptors(const std::filesystem::path& procRoot, pid_t pid);

// The processes that pid's threads forked and that live, by the threads'
// children files under procRoot.
std::vector<pid_t> childrenOf(pid_t pid, const std::filesystem::path& procRoot = "/proc");

// The descriptors this process holds now, by number.
std::vector<int> ownDescriptors();

// The processes holding each of a few device nodes open, by the node's path as
// /proc/PID/fd links show it ("/dev/snd/pcmC0D0c", "/dev/video0"), each list
// sorted; a node nobody is seen holding is not there.
using DeviceHolders = std::map<std::string, std::vector<pid_t>>;
// Who holds any of devices open, by one pass over every process's descriptors.
DeviceHolders deviceHolders(ProcTable& table, const std::vector<std::string>& devices);

} // namespace tarnlow::os
