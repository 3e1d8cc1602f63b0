#include "shared_memory.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <tarnlow/decimal.hpp>

#include "procfs.hpp"

namespace tarnlow::os {

namespace {

constexpr std::string_view kMemfdPrefix = "/memfd:";

#ifndef PROCMAP_QUERY
// The query of one mapping at a time on /proc/PID/maps (Linux 6.11 on), as
// linux/fs.h declares it there: older headers lack it.
struct procmap_query {
    std::uint64_t size, query_flags, query_addr;
    std::uint64_t vma_start, vma_end, vma_flags, vma_page_size, vma_offset, inode;
    std::uint32_t dev_major, dev_minor, vma_name_size, build_id_size;
    std::uint64_t vma_name_addr, build_id_addr;
};
#define PROCMAP_QUERY _IOWR('f', 17, struct procmap_query)
constexpr std::uint64_t PROCMAP_QUERY_COVERING_OR_NEXT_VMA = 0x10;
constexpr std::uint64_t PROCMAP_QUERY_FILE_BACKED_VMA = 0x20;
#endif

// Whether the kernel answers the query: until it first refuses it.
std::atomic<bool> queryKnown{true};

bool named(std::string_view path, const MemoryNames& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return path.starts_with(name); });
}

// The next field of a maps line, up to a blank; fields keeps the rest.
std::string_view nextField(std::string_view& fields) {
    const auto blank = fields.find(' ');
    const auto field = fields.substr(0, blank);
    fields.remove_prefix(blank == std::string_view::npos ? fields.size() : blank + 1);
    return field;
}

// A hexadecimal number, all of text.
std::optional<unsigned> parseHex(std::string_view text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The file of a maps line, given the line up to its path: address,
// permissions, offset, device (major:minor, in hex), inode, each followed by blanks.
std::optional<MemoryFile> fileField(std::string_view fields) {
    nextField(fields); // address
    nextField(fields); // permissions
    nextField(fields); // offset
    const auto device = nextField(fields);
    const auto colon = device.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto major = parseHex(device.substr(0, colon));
    const auto minor = parseHex(device.substr(colon + 1));
    const auto inode = parseDecimal<ino_t>(nextField(fields));
    if (!major || !minor || !inode || *inode == 0) return std::nullopt;
    return MemoryFile{makedev(*major, *minor), *inode};
}

// Reads the mappings of maps (an open /proc/PID/maps) as text, a block of
// whole lines at a time: a browser's run to megabytes.
bool readMappedText(int maps, const MemoryNames& names, std::vector<MemoryFile>& files) {
    thread_local std::array<char, 1 << 16> buffer;
    std::size_t kept = 0; // an unfinished line, at the start of the buffer
    for (;;) {
        const ssize_t n = ::read(maps, buffer.data() + kept, buffer.size() - kept);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        const std::string_view text(buffer.data(), kept + static_cast<std::size_t>(n));
        const auto end = text.rfind('\n');
        // A line longer than the buffer (a path of 64 KiB cannot be): dropped.
        const std::size_t whole = end == std::string_view::npos ? 0 : end + 1;
        addMappedFiles(text.substr(0, whole), names, files);
        kept = whole == 0 && text.size() == buffer.size() ? 0 : text.size() - whole;
        std::memmove(buffer.data(), buffer.data() + text.size() - kept, kept);
    }
}

// Asks the kernel for each file-backed mapping of maps in turn, without its
// path, and keeps those among the files wanted. Nothing when the kernel does
// not answer the query; false when the mappings cannot be read.
std::optional<bool> queryMapped(int maps, const std::vector<MemoryFile>& wanted, std::vector<MemoryFile>& files) {
    procmap_query query{};
    for (std::uint64_t from = 0;;) {
        query = {};
        query.size = sizeof query;
        query.query_flags = PROCMAP_QUERY_COVERING_OR_NEXT_VMA | PROCMAP_QUERY_FILE_BACKED_VMA;
        query.query_addr = from;
        if (ioctl(maps, PROCMAP_QUERY, &query) != 0) {
            // No mapping after from; or no memory at all (a kernel thread, a
            // process ending), so none.
            if (errno == ENOENT || errno == ESRCH) return true;
            if (from == 0 && (errno == ENOTTY || errno == EINVAL)) return std::nullopt;
            return false;
        }
        const MemoryFile file{makedev(query.dev_major, query.dev_minor), static_cast<ino_t>(query.inode)};
        if (std::binary_search(wanted.begin(), wanted.end(), file)) files.push_back(file);
        if (query.vma_end <= from) return false; // the kernel's answer does not move on
        from = query.vma_end;
    }
}

bool readMapped(ProcTable& table, pid_t pid, const MemoryNames& names, const std::vector<MemoryFile>* among,
                std::vector<MemoryFile>& files) {
    const ReadDescriptor maps(open((table.root() / std::to_string(pid) / "maps").c_str(), O_RDONLY | O_CLOEXEC));
    if (maps.fd() < 0) return false;
    if (among && queryKnown.load(std::memory_order_relaxed)) {
        if (auto read = queryMapped(maps.fd(), *among, files)) return *read;
        queryKnown.store(false, std::memory_order_relaxed);
    }
    return readMappedText(maps.fd(), names, files);
}

} // namespace

void addMappedFiles(std::string_view maps, const MemoryNames& names, std::vector<MemoryFile>& files) {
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
            if (auto file = fileField(maps.substr(start, at - start))) files.push_back(*file);
        }
    }
}

std::optional<HeldMemory> heldMemory(ProcTable& table, pid_t pid, const MemoryNames& names,
                                     const std::vector<MemoryFile>* among) {
    const auto& descriptors = table.descriptors(pid);
    if (!descriptors) return std::nullopt;
    HeldMemory held;
    const auto fds = table.root() / std::to_string(pid) / "fd";
    for (const auto& [number, link] : *descriptors) {
        if (!named(link, names)) continue;
        // The descriptor's file, reached through its link; one closed since
        // it was listed holds nothing.
        struct stat file {};
        if (stat((fds / std::to_string(number)).c_str(), &file) != 0) continue;
        held.files.push_back({file.st_dev, file.st_ino});
        if (link.starts_with(kMemfdPrefix)) held.memfds.emplace_back(number, held.files.back());
    }
    if (!readMapped(table, pid, names, among, held.files)) return std::nullopt;
    std::sort(held.files.begin(), held.files.end());
    held.files.erase(std::unique(held.files.begin(), held.files.end()), held.files.end());
    return held;
}

} // namespace tarnlow::os
