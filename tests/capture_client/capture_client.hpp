#pragma once

// What the capture client's parts share: its options, the lines it says on
// standard output and the commands it reads on standard input (see main.cpp).

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace capture_client {

enum class Api { Pulse, Native };

struct Options {
    Api api = Api::Pulse;
    std::string device = "tarnlow-test-mic";
    int streams = 1;
    bool startPaused = false;
    bool peak = false;
    bool forkChild = false;
    bool readStdin = true;
    bool playback = false;
    bool connectOnCommand = false;
    bool notDumpable = false;
    std::optional<uint32_t> rate;
    std::optional<uint32_t> fragmentMs;
    std::optional<std::string> comm;
    std::vector<std::pair<std::string, std::string>> streamProps;
    std::optional<std::string> name;
    std::optional<std::string> binary;
    std::optional<std::string> pid;
    std::vector<std::pair<std::string, std::string>> props; // in the order given
};

// Reads the command line; bad usage ends the process with status 2.
Options parseOptions(int argc, char** argv);

// Says what is wrong with the command line and ends the process with status 2.
[[noreturn]] void usageError(const std::string& message);

// Every client property the options ask for, application.* first.
std::vector<std::pair<std::string, std::string>> clientProps(const Options& o);

// The sample rate the streams ask for.
uint32_t rateOf(const Options& o);

// The clients: each runs until quit and returns the exit status.
int runPulseClient(const Options& options);
int runNativeClient(const Options& options);

inline void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

inline void sayReady() {
    std::printf("ready %ld\n", static_cast<long>(getpid()));
    std::fflush(stdout);
}

inline void sayAudio(unsigned long long bytes) {
    std::printf("audio %llu\n", bytes);
    std::fflush(stdout);
}

// Commands read on stdin; end of input counts as Quit.
enum class Command { Pause, Resume, Audio, Connect, Quit, Burst, Probe };

inline void sayBurst(unsigned long long bytes) {
    std::printf("burst %llu\n", bytes);
    std::fflush(stdout);
}

class CommandReader {
public:
    // Reads what is available on fd 0 and hands each complete command to `handle`.
    template <typename Handle>
    void readAvailable(Handle handle) {
        char chunk[4096];
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            handle(Command::Quit);
            return;
        }
        pending_.append(chunk, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, eol);
            pending_.erase(0, eol + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
            if (line.empty()) continue;
            if (line == "pause")
                handle(Command::Pause);
            else if (line == "resume")
                handle(Command::Resume);
            else if (line == "audio")
                handle(Command::Audio);
            else if (line == "connect")
                handle(Command::Connect);
            else if (line == "quit")
                handle(Command::Quit);
            else if (line == "burst")
                handle(Command::Burst);
            else if (line == "probe")
                handle(Command::Probe);
            else
                std::fprintf(stderr, "capture_client: unknown command '%s'\n", line.c_str());
        }
    }

private:
    std::string pending_;
};

} // namespace capture_client
