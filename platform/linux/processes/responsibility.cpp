/*
 * Climbs a process's parent chain through /proc to the highest ancestor that still shares its
 * cgroup, when that cgroup is an application unit, or else its executable path. Nothing is cached,
 * so each step reads /proc afresh.
 */
#include "responsibility.hpp"

#include "procfs.hpp"

namespace tarnlow::os {

namespace {

// Parent chains are short; a bound keeps a corrupt or racing /proc from
// looping forever.
constexpr int kMaxDepth = 64;

template <typename Same>
pid_t topmostAncestor(pid_t pid, Same same) {
    pid_t top = pid;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        auto parent = parentPidOf(top);
        if (!parent || *parent <= 0 || *parent == top || !same(*parent)) break;
        top = *parent;
    }
    return top == pid ? 0 : top;
}

} // namespace

pid_t responsibleForPid(pid_t pid) {
    if (pid <= 0) return 0;
    auto cgroup = cgroupPathOf(pid);
    // An ancestor whose cgroup cannot be read gives an empty optional, which is unequal to this
    // one and ends the climb.
    if (cgroup && xdgApplicationId(*cgroup))
        return topmostAncestor(pid, [&](pid_t parent) { return cgroupPathOf(parent) == cgroup; });
    auto exe = executablePathOf(pid);
    if (!exe) return 0;
    return topmostAncestor(pid, [&](pid_t parent) { return executablePathOf(parent) == exe; });
}

std::string applicationIdOf(pid_t pid) {
    if (pid <= 0) return {};
    auto cgroup = cgroupPathOf(pid);
    if (!cgroup) return {};
    return xdgApplicationId(*cgroup).value_or(std::string());
}

} // namespace tarnlow::os
