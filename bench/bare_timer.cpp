// The least a program can do at the tool's pace: wake every 2 s on a timer,
// and watch standard input for its end, as the tool does; nothing else. The
// benchmark measures the tool's quiet polls beside this.

#include <cstdint>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

int main() {
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec every2s{{2, 0}, {2, 0}};
    timerfd_settime(timer, 0, &every2s, nullptr);
    pollfd fds[2] = {{0, POLLIN, 0}, {timer, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) {
            char scratch[256];
            if (read(0, scratch, sizeof scratch) <= 0) return 0;
        }
        if (fds[1].revents) {
            std::uint64_t expirations;
            if (read(timer, &expirations, sizeof expirations) < 0) continue;
        }
    }
}
