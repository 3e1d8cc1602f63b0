#pragma once

// What a reported process is called.

#include <optional>
#include <string>
#include <sys/types.h>

#include "process_facts.hpp"

namespace tarnlow::os {

struct ProcessObject {
    pid_t pid = 0;
    std::string believedBinary; // what a pulse client said it runs, when that was believed
};

// The name a process is reported by: its executable's name, else what it was
// believed to run, else its command name, else its pid. Never empty; none
// for a process that has ended since the list was read.
std::optional<std::string> processName(const ProcessObject& process, ProcessFacts& facts);

} // namespace tarnlow::os
