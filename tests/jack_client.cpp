// jack_client: a JACK application, for end-to-end tests against the private sound server: one
// input port, connected to a source's output ports. Run it through PipeWire's JACK library:
//   pw-jack jack_client [--device NAME]   (NAME: the source as JACK names it)
// Its node carries no media class: only the graph shows that it captures.
//
// Output, one line each, flushed: "ready PID" once connected; "audio N" in answer to the command
// "audio" on standard input, N being the frames received so far. End of input or SIGTERM ends it.
// Exit status: 0 at the end, 1 when the server refuses, 2 for bad usage.

#include <jack/jack.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

jack_port_t* input = nullptr;
std::atomic<unsigned long> frames{0};

int process(jack_nframes_t n, void*) {
    if (jack_port_get_buffer(input, n)) frames += n;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string device = "Tarnlow test microphone"; // JACK names nodes by their description
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
            device = argv[++i];
        } else {
            std::fprintf(stderr, "usage: jack_client [--device NAME]\n");
            return 2;
        }
    }
    std::signal(SIGTERM, [](int) { _exit(0); });
    jack_status_t status{};
    jack_client_t* client = jack_client_open("jack_client", JackNoStartServer, &status);
    if (!client) {
        std::fprintf(stderr, "jack_client: cannot connect (status 0x%x)\n", static_cast<unsigned>(status));
        return 1;
    }
    input = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (!input || jack_set_process_callback(client, process, nullptr) != 0 || jack_activate(client) != 0) {
        std::fprintf(stderr, "jack_client: cannot set up the input port\n");
        return 1;
    }
    const std::string pattern = "^" + device + ":";
    const char** sources = jack_get_ports(client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    if (!sources || !sources[0] || jack_connect(client, sources[0], jack_port_name(input)) != 0) {
        std::fprintf(stderr, "jack_client: cannot connect to %s\n", device.c_str());
        return 1;
    }
    jack_free(sources);
    std::printf("ready %ld\n", static_cast<long>(getpid()));
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strncmp(line, "audio", 5) == 0) {
            std::printf("audio %lu\n", frames.load());
            std::fflush(stdout);
        }
    }
    jack_client_close(client);
    return 0;
}
