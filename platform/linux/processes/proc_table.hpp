#pragma once

// What /proc shows of every process: the list of processes, and each one's
// descriptors and status file, each read when first asked and then kept for
// as long as the table lives. The one walk over /proc: every question about
// all processes, or about what one holds open, is answered from a table, and
// a look that asks several of them (who holds a connection, a device, the
// server's memory; who is inner in a sandbox) reads each file once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnlow::os {

// One of a process's descriptors that names a file: its number and the path
// its /proc/PID/fd link reads ("/dev/snd/pcmC0D0c", "/memfd:pipewire-memfd:...").
struct Descriptor {
    int number = -1;
    std::string_view target;
};

// What a process's descriptors stand for, as far as anyone asks: the sockets
// it holds, by inode, and the files, by path (pipes and anonymous inodes are
// not kept). Compact, since a table holds every process's at once.
class Descriptors {
public:
    // A descriptor by its link's text ("socket:[123]", "/dev/null", "pipe:[9]").
    void add(int number, std::string_view target);
    // All added: what was reserved for more is given back.
    void done();
    const std::vector<ino_t>& sockets() const { return sockets_; }
    // The descriptor numbers of sockets(), in the same order.
    const std::vector<int>& socketNumbers() const { return socketNumbers_; }

    // The files, as Descriptor.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Descriptor;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Descriptor;

        Descriptor operator*() const;
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator was = *this;
            ++at_;
            return was;
        }
        friend bool operator==(const Iterator&, const Iterator&) = default;

    private:
        friend class Descriptors;
        Iterator(const Descriptors* list, std::size_t at) : list_(list), at_(at) {}
        const Descriptors* list_ = nullptr;
        std::size_t at_ = 0;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, files_.size()}; }
    std::size_t files() const { return files_.size(); }

private:
    std::vector<ino_t> sockets_;
    std::vector<int> socketNumbers_;
    std::string paths_;                                // every file's path, one after another
    std::vector<std::pair<int, std::uint32_t>> files_; // number, where its path ends in paths_
};

// The socket a descriptor's link names ("socket:[inode]"); nothing for any other file.
std::optional<ino_t> socketInodeOf(std::string_view link);

class ProcTable {
public:
    explicit ProcTable(std::filesystem::path root = "/proc") : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    // Every process under the root; nothing when it cannot be read.
    const std::optional<std::vector<pid_t>>& processes();
    // pid's descriptors; nothing when they cannot be read (the process has
    // ended, or keeps them from us).
    const std::optional<Descriptors>& descriptors(pid_t pid);
    // The CPU time pid's threads had used (those ended too) when first asked,
    // which is before its descriptors were read: one whose time has not
    // moved since has run no code, so has opened, been handed and mapped
    // nothing. Nothing when unknown (it has ended; a root other than /proc).
    const std::optional<std::chrono::nanoseconds>& cpuTime(pid_t pid);
    // The text of pid's status file (a thread's too); nothing when unreadable.
    const std::optional<std::string>& status(pid_t pid);

private:
    std::filesystem::path root_;
    std::optional<std::optional<std::vector<pid_t>>> processes_;
    std::unordered_map<pid_t, std::optional<Descriptors>> descriptors_;
    std::unordered_map<pid_t, std::optional<std::chrono::nanoseconds>> cpuTime_;
    std::unordered_map<pid_t, std::optional<std::string>> status_;
};

// Reads pid's descriptors from procRoot without keeping them.
std::optional<Descriptors> readDescriptors(const std::filesystem::path& procRoot, pid_t pid);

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
