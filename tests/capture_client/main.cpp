// capture_client: opens audio capture streams the way real applications do, for end-to-end tests
// against the private sound server (tests/sound-server.sh).
//
// Build: links libpulse and libpipewire-0.3 (pkg-config names), nothing else:
//   g++ -std=c++20 -O2 tests/capture_client/*.cpp $(pkg-config --cflags --libs libpulse libpipewire-0.3)
//
// Files: main.cpp (this: the process, --fork-child), command_line.cpp (the options),
// pulse_client.cpp (the PulseAudio API), native_client.cpp (the native PipeWire API);
// capture_client.hpp has what they share, the lines said and the commands read among it.
//
// Usage: capture_client [options]
//   --api pulse|native   client API: PulseAudio protocol (to pipewire-pulse or a PulseAudio
//                        daemon) or native PipeWire pw_stream (default pulse)
//   --device NAME        source to capture from (default tarnlow-test-mic)
//   --streams N          open N capture streams on the one connection (default 1)
//   --start-paused       create the streams corked (pulse) / inactive (native)
//   --peak               a level meter: pulse PA_STREAM_PEAK_DETECT; native stream.monitor=true;
//                        float32 mono at 25 Hz either way (S16 at 44.1 kHz crashes pipewire-pulse)
//   --name TEXT          application.name
//   --name-hex HEX       application.name given as hex bytes, e.g. 41ff42 (invalid UTF-8 allowed)
//   --name-len N         application.name made of N letters 'A'
//   --binary TEXT        application.process.binary
//   --binary-hex HEX     application.process.binary given as hex bytes
//   --pid N              application.process.id (any text; it is only a claim)
//   --prop KEY=VALUE     any further client property; repeatable
//   --stream-prop KEY=VALUE  a property of each stream (and of the playback stream); repeatable
//   --rate N             sample rate asked for (default 48000; 25 with --peak)
//   --fragment-ms N      pulse: ask for audio in pieces of N ms (default: the server's choice)
//   --playback           pulse: also play silence on one stream, beside the capture streams
//   --connect-on-command pulse: connect only when the command "connect" comes on stdin
//   --comm NAME          the kernel's short name of the process (prctl), "" allowed
//   --no-dumpable        make the process non-dumpable: /proc/PID/exe and fd are root's alone
//   --fork-child         run the streams in a forked child; the parent waits for it, passes
//                        SIGTERM/SIGINT/SIGHUP on, and exits with its status
//   --no-stdin           do not read commands; run until SIGTERM/SIGINT
//
// The application.* and --prop properties go to the client (pulse: the context proplist;
// native: the context properties) and, for native, to each stream's node as well.
//
// Server behaviour worth knowing (PipeWire 0.3.65): pipewire-pulse refuses a client whose
// properties pass about 64 KiB (the connection fails: exit 1), the native protocol takes 1 MiB;
// a "pipewire.protocol" property picks the client's transport, so --prop must leave it alone.
//
// Output on stdout, one line each, flushed:
//   ready PID      once every stream is connected (PID: the process owning the streams). The
//                  session manager links the streams just after; poll for state "running".
//   paused         after a pause command took effect on the server; likewise
//   resumed
//   audio N        in answer to "audio": N bytes of samples received so far, all streams
//   burst N        after a burst took effect on the server: N bytes received during it (> 0)
//   probed N       after a probe: N bytes received during it
// Commands on stdin, one per line: pause, resume, audio, connect, quit, and burst: resume, pause
// again as soon as the first audio has come, and say so once the pause took effect (a capture
// as short as the client can make it; from paused). probe (pulse): as PortAudio probes a
// device, a connection of its own that records for about 100 ms and is closed again, whatever
// else the client has. End of input quits as well.
// Exit status: 0 after quit, end of input or SIGTERM/SIGINT; 1 if the server refuses or drops
// the connection or a stream; 2 for bad usage.

#include "capture_client.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

using namespace capture_client;

namespace {

// Descriptors 0-2 must be open: otherwise a server socket could land on 0 and be read as input.
void ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

volatile sig_atomic_t forwardedChild = 0;

void forwardSignal(int sig) {
    if (forwardedChild > 0) kill(forwardedChild, sig);
}

// The parent side of --fork-child: wait for the child, passing termination signals on.
int waitForChild(pid_t child) {
    forwardedChild = child;
    struct sigaction sa {};
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    ensureStandardDescriptors();
    if (options.comm) prctl(PR_SET_NAME, options.comm->c_str());
    if (options.notDumpable) prctl(PR_SET_DUMPABLE, 0);
    if (options.api == Api::Native && (options.playback || options.connectOnCommand))
        usageError("--playback and --connect-on-command are for --api pulse");
    std::signal(SIGPIPE, SIG_IGN);

    if (options.forkChild) {
        std::fflush(nullptr);
        pid_t parent = getpid();
        pid_t child = fork();
        if (child < 0) {
            std::perror("capture_client: fork");
            return 1;
        }
        if (child > 0) return waitForChild(child);
        // The child: it owns the connection and the streams; it goes when the parent goes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) return 1;
    }

    if (options.api == Api::Pulse) return runPulseClient(options);
    return runNativeClient(options);
}
