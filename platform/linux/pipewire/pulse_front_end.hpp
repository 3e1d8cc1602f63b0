#pragma once

// Where pulse clients connect, found the way libpulse finds it.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "process_facts.hpp"

namespace tarnlow::os {

// The Unix socket paths a pulse client would try, in its order: those named
// by a server list (PULSE_SERVER's form: entries separated by blanks, each
// "unix:PATH", an absolute path, or another kind of address, optionally led
// by "{machine id}"), else the runtime directory's socket.
std::vector<std::string> pulseSocketPaths(const char* serverList, const char* pulseRuntimePath,
                                          const char* xdgRuntimeDir);

// The same from this process's environment.
std::vector<std::string> pulseSocketPaths();

// The pulse front end among processes (the daemon's clients): the one that
// holds the socket listening at the first of paths that has a listener, known
// by its socket whatever it runs or says; that path beside (empty: none had a
// listener). None when no such process holds it.
struct PulseFrontEnd {
    std::optional<pid_t> pid;
    std::string socketPath;
};
PulseFrontEnd findPulseFrontEnd(ProcessFacts& facts, const std::vector<std::string>& paths,
                                const std::vector<pid_t>& processes);

// The socket file of the first of paths that is one.
std::optional<SocketFile> pulseSocketFile(ProcessFacts& facts, const std::vector<std::string>& paths);

} // namespace tarnlow::os
