#pragma once

// The private sound server (tests/sound-server.sh) with a chosen number of
// capture streams running on its virtual microphone.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace bench {

using support::ChildProcess;
using support::Clock;

// The benchmarks' children write their standard error to ours.
inline const ChildProcess::Options kOwnStderr{.inheritStderr = true};

// Takes the export lines of tests/sound-server.sh into this process's environment,
// and leaves out what would change how clients connect.
void setEnvironment(const std::string& exports);

class SoundScenario {
public:
    // Starts the server in a fresh directory and points this process's
    // environment (and so its children's) at it. Throws std::runtime_error.
    SoundScenario(std::string sourceDir, std::string captureClient);
    ~SoundScenario();
    SoundScenario(const SoundScenario&) = delete;
    SoundScenario& operator=(const SoundScenario&) = delete;

    // Called every quarter second while use() waits: the connection kept open
    // reads what the server sends meanwhile, as the tool's main queue does
    // between polls, instead of minutes of events piling up in its socket
    // while hundreds of streams start.
    void setIdleTask(std::function<void()> task) { idleTask_ = std::move(task); }

    // Makes exactly `streams` capture streams run, spread over capture clients
    // of at most 50 streams each (at least two clients from 2 streams on),
    // alternately native and pulse, and waits until every one is running.
    // Nothing to do when that is already so. Throws std::runtime_error.
    void use(int streams);

    int streams() const { return streams_; }
    std::size_t processes() const { return clients_.size(); }
    // Pids of the capture clients and what each uses.
    std::string describe() const;

    // Stops clients and server; also what a signal handler may call (only
    // async-signal-safe calls: kill, then exec of the stop script).
    [[noreturn]] static void stopFromSignal();

private:
    void stopClients();
    int runningStreams(int& captureNodes) const;
    void waitForRunning(int expected);

    std::string dir_;
    std::string script_;
    std::string captureClient_;
    struct Client {
        std::unique_ptr<ChildProcess> process;
        std::string api;
        int streams;
    };
    std::vector<Client> clients_;
    int streams_ = -1; // none set up yet
    std::function<void()> idleTask_;
};

// How `streams` capture streams are spread over clients: streams per client.
std::vector<int> streamLayout(int streams);

} // namespace bench
