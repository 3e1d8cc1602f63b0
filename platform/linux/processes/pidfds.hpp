#pragma once

// When a process ends, told by a pidfd: readable once its process has ended
// (a zombie too, which signals still reach), and never standing for another
// process that is given the same pid.

#include <functional>
#include <sys/types.h>

namespace tarnlow::os {

// Tells when a process ends.
class ProcessEnds {
public:
    virtual ~ProcessEnds() = default;
    // Watches pid until it ends, then calls ended once (on the main loop).
    // False when it cannot be watched.
    virtual bool watch(pid_t pid, std::function<void()> ended) = 0;
    virtual void unwatch(pid_t pid) = 0;
    // Whether a watched process has ended already, its end not yet told (a
    // zombie, which signals still reach, has ended).
    virtual bool ended(pid_t) { return false; }
};

// Watches with a pidfd in the main loop's poll set.
ProcessEnds& loopProcessEnds();

} // namespace tarnlow::os
