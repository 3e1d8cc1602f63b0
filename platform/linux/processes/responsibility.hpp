#pragma once

#include <string>
#include <sys/types.h>

namespace tarnlow::os {

// The process answerable for pid: in an XDG application unit, the topmost
// ancestor still in the same cgroup; otherwise the topmost ancestor of an
// unbroken chain of parents running the same executable (a browser's audio
// helper answers to the browser). 0 when that is pid itself or nothing reads.
pid_t responsibleForPid(pid_t pid);

// The application id of the XDG application unit pid runs in; empty when none.
std::string applicationIdOf(pid_t pid);

} // namespace tarnlow::os
