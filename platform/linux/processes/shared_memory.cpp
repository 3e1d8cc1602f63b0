#include "shared_memory.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tarnlow/decimal.hpp>

#include "process_descriptors.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

namespace {

constexpr std::string_view kMemfdPrefix = "/memfd:";

bool named(std::string_view path, const MemoryNames& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return path.starts_with(name); });
}

// The inode field of a maps line, given the line up to its path: address,
// permissions, offset, device, inode, each followed by blanks.
std::optional<ino_t> inodeField(std::string_view fields) {
    for (int skip = 0; skip < 4; ++skip) {
        const auto blank = fields.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        fields.remove_prefix(blank + 1);
    }
    return parseDecimal<ino_t>(fields.substr(0, fields.find(' ')));
}

// Reads pid's maps a block of whole lines at a time: a browser's run to
// megabytes.
bool readMappedInodes(const std::filesystem::path& procRoot, pid_t pid, const MemoryNames& names,
                      std::vector<ino_t>& inodes) {
    const int fd = open((procRoot / std::to_string(pid) / "maps").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    thread_local std::array<char, 1 << 16> buffer;
    std::size_t kept = 0; // an unfinished line, at the start of the buffer
    bool read = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data() + kept, buffer.size() - kept);
        if (n < 0) read = false;
        if (n <= 0) break;
        const std::string_view text(buffer.data(), kept + static_cast<std::size_t>(n));
        const auto end = text.rfind('\n');
        // A line longer than the buffer (a path of 64 KiB cannot be): dropped.
        const std::size_t whole = end == std::string_view::npos ? 0 : end + 1;
        addMappedInodes(text.substr(0, whole), names, inodes);
        kept = whole == 0 && text.size() == buffer.size() ? 0 : text.size() - whole;
        std::memmove(buffer.data(), buffer.data() + text.size() - kept, kept);
    }
    close(fd);
    return read;
}

} // namespace

void addMappedInodes(std::string_view maps, const MemoryNames& names, std::vector<ino_t>& inodes) {
    for (const auto& name : names) {
        const char* from = maps.data();
        const char* const end = maps.data() + maps.size();
        while (const void* found = memmem(from, static_cast<std::size_t>(end - from), name.data(), name.size())) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - maps.data());
            from = static_cast<const char*>(found) + name.size();
            // A path follows the blanks after the inode.
            if (at == 0 || maps[at - 1] != ' ') continue;
            const auto newline = maps.rfind('\n', at);
            const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
            if (auto inode = inodeField(maps.substr(start, at - start)); inode && *inode != 0) inodes.push_back(*inode);
        }
    }
}

std::optional<HeldMemory> heldMemory(const std::filesystem::path& procRoot, pid_t pid, const MemoryNames& names) {
    HeldMemory held;
    const auto fds = procRoot / std::to_string(pid) / "fd";
    const bool listed = forEachNumberedDescriptor(procRoot, pid, [&](int number, std::string_view link) {
        if (auto socket = socketInodeOf(link)) {
            held.sockets.push_back(*socket);
        } else if (named(link, names)) {
            // The descriptor's file, reached through its link.
            struct stat file {};
            if (stat((fds / std::to_string(number)).c_str(), &file) == 0) {
                held.inodes.push_back(file.st_ino);
                if (link.starts_with(kMemfdPrefix)) held.memfds.emplace_back(number, file.st_ino);
            }
        }
        return true;
    });
    if (!listed || !readMappedInodes(procRoot, pid, names, held.inodes)) return std::nullopt;
    std::sort(held.inodes.begin(), held.inodes.end());
    held.inodes.erase(std::unique(held.inodes.begin(), held.inodes.end()), held.inodes.end());
    return held;
}

} // namespace tarnlow::os
