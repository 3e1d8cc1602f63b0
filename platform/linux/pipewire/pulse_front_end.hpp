#pragma once

// Where pulse clients connect, found the way libpulse finds it.

#include <string>
#include <string_view>
#include <vector>

namespace tarnlow::os {

// The Unix socket paths a pulse client would try, in its order: those named
// by a server list (PULSE_SERVER's form: entries separated by blanks, each
// "unix:PATH", an absolute path, or another kind of address, optionally led
// by "{machine id}"), else the runtime directory's socket.
std::vector<std::string> pulseSocketPaths(const char* serverList, const char* pulseRuntimePath,
                                          const char* xdgRuntimeDir);

// The same from this process's environment.
std::vector<std::string> pulseSocketPaths();

} // namespace tarnlow::os
