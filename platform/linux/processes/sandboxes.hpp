#pragma once

// What the kernel shows of sandboxes built as Flatpak builds them (bwrap): the
// app id a sandbox names in its /.flatpak-info, and a process's pids in the
// nested pid namespaces it runs in. Parsers take the file's text, so they can
// be tested and fuzzed without processes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "proc_table.hpp"

namespace tarnlow::os {

// The value of "name" in the [Application] group of a key file laid out as
// /.flatpak-info is (GLib's key file: '#' comments, blanks around the key and
// the value taken off, the last of a repeated key wins); nothing when there is
// none or it is empty.
std::optional<std::string> parseFlatpakAppId(std::string_view keyFile);

// The NSpid field of /proc/PID/status: the process's pid in each pid namespace
// it runs in, this one's first and its own innermost last. Empty when there is
// none or it does not read as pids.
std::vector<pid_t> parseNamespacePids(std::string_view procStatus);

// The file system type of the mount numbered mountId in the text of
// /proc/PID/mountinfo ("fuse.sshfs", "tmpfs"); nothing when it is not there.
std::optional<std::string> mountFileSystem(std::string_view mountInfo, long mountId);

// The app id of the sandbox pid runs in: the one its /.flatpak-info names, read
// by this process through /proc/PID/root. Read only from a sandbox's own
// in-memory file system (tmpfs, where bwrap puts the file and the sandbox's
// root): a file system that a process serves (FUSE), or one stacked on it,
// could hold a read back for as long as it likes. Never through a symbolic
// link, at most 64 KiB, a regular file. Empty when none can be read, which on
// the host, outside any sandbox, is the common case.
std::string sandboxAppIdOf(pid_t pid, const std::filesystem::path& procRoot = "/proc");

// The processes of table that run in a pid namespace nested below this one
// (their NSpid has more than one level) and are inner in their innermost one:
// every Flatpak app's first process is 2 there.
std::vector<pid_t> processesWithInnerPid(ProcTable& table, pid_t inner);

} // namespace tarnlow::os
