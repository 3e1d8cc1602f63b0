#pragma once

// Every process under /proc, and what each one's descriptors are: what a
// process holds open, read from /proc/PID/fd, the costly way (one readlink a
// descriptor), for the few questions only it answers.

#include <filesystem>
#include <functional>
#include <string_view>
#include <sys/types.h>

namespace tarnlow::os {

// Calls visit with every process under procRoot (normally /proc) until it
// returns false. False when procRoot cannot be read.
bool forEachProcess(const std::filesystem::path& procRoot, const std::function<bool(pid_t)>& visit);

// Calls visit with what each of pid's descriptors stands for, as its
// /proc/PID/fd link reads ("socket:[123]", "/dev/snd/pcmC0D0c"), until it
// returns false. False when they cannot be read (the process has ended, or
// keeps them from us).
bool forEachDescriptor(const std::filesystem::path& procRoot, pid_t pid,
                       const std::function<bool(std::string_view target)>& visit);
// The same, with each descriptor's number.
bool forEachNumberedDescriptor(const std::filesystem::path& procRoot, pid_t pid,
                               const std::function<bool(int number, std::string_view target)>& visit);

} // namespace tarnlow::os
