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
    std::string statedName;     // the best name the server gives its client (capture_picture.hpp)
    std::string serverAppId;    // the app id of the sandbox the server found its client in
};

// The name a process is reported by: its executable's name, else what it was
// believed to run, else its command name; when even that cannot be read (the
// system keeps this process's files from us), the name the server gives; else
// its pid. Never empty; none for a process that has ended since the list was
// read.
std::optional<std::string> processName(const ProcessObject& process, ProcessFacts& facts);

// A reported process as its line names it: its own name (processName; empty
// for one that has ended since the list was read), the process answerable for
// it, and the application it is reported under: the app id of the sandbox it
// runs in, as this process reads it, else its application unit's (of the
// process answerable for it), else the one the server found it in.
struct NamedProcess {
    pid_t pid = 0;
    pid_t responsiblePid = 0;
    std::string name;
    std::string applicationId;
};
NamedProcess namedProcess(const ProcessObject& process, ProcessFacts& facts);

} // namespace tarnlow::os
