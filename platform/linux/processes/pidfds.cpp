#include "pidfds.hpp"

#include <memory>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

#include "event_loop.hpp"

namespace tarnlow::os {

namespace {

// Through syscall(2): glibc 2.36's <sys/pidfd.h> cannot be used from C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The one check of a pidfd: readable once its process has ended.
bool pidfdEnded(int pidfd) {
    pollfd end{pidfd, POLLIN, 0};
    // A timeout of 0 makes this a query that does not block.
    return poll(&end, 1, 0) == 1;
}

class LoopProcessEnds final : public ProcessEnds {
public:
    bool watch(pid_t pid, std::function<void()> ended) override {
        int pidfd = pidfdOpen(pid);
        if (pidfd < 0) return false;
        auto watched = std::make_unique<Watched>(Watched{this, pid, pidfd, nullptr, std::move(ended)});
        watched->source = mainLoop().watchReadable(pidfd, [w = watched.get()] { onEnded(w); });
        // An earlier watch of the same pid is replaced only now, so it survives when the new pidfd
        // cannot be opened.
        unwatch(pid);
        watched_[pid] = std::move(watched);
        return true;
    }

    bool ended(pid_t pid) override {
        auto found = watched_.find(pid);
        return found != watched_.end() && pidfdEnded(found->second->pidfd);
    }

    void unwatch(pid_t pid) override {
        auto found = watched_.find(pid);
        if (found == watched_.end()) return;
        found->second->source.reset();
        (void)close(found->second->pidfd); // a pidfd only polled: a failed close loses nothing
        watched_.erase(found);
    }

private:
    struct Watched {
        LoopProcessEnds* owner;
        pid_t pid;
        int pidfd;
        EventLoop::Handle source;
        std::function<void()> ended;
    };

    static void onEnded(Watched* watched) {
        // Moved out first because unwatch destroys the object holding it; the callback can then
        // watch the same pid again.
        auto ended = std::move(watched->ended);
        watched->owner->unwatch(watched->pid); // watched is gone from here on
        if (ended) ended();
    }

    std::unordered_map<pid_t, std::unique_ptr<Watched>> watched_;
};

} // namespace

ProcessEnds& loopProcessEnds() {
    static LoopProcessEnds ends;
    return ends;
}

} // namespace tarnlow::os
