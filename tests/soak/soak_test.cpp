// Thousands of polls through the Linux layer against a private server while
// capture clients come and go, much faster than the tool's own period. Leaks
// show up under LeakSanitizer or valgrind; the resident set is printed.

#include <gtest/gtest.h>

#include <tarnlow/core.hpp>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "harness.hpp"

using namespace e2e;

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

int pollsToRun() {
    const char* polls = std::getenv("TARNLOW_SOAK_POLLS");
    return polls ? std::atoi(polls) : 3000;
}

// The server to run against: PipeWire, or PulseAudio when TARNLOW_SOAK_SERVER
// says so (one process keeps the server it met first).
Server serverToUse() {
    const char* server = std::getenv("TARNLOW_SOAK_SERVER");
    return server && std::string_view(server) == "pulseaudio" ? Server::PulseAudio : Server::PipeWire;
}

TEST(Soak, ThousandsOfPollsWithChurn) {
    SoundServer server(serverToUse());
    E2E_REQUIRE(server.started(), server.startError());
    const int polls = pollsToRun();
    const std::string ownApi = server.kind() == Server::PipeWire ? "native" : "pulse";
    const std::set<std::string> expected = {"capture_client", server.name()};
    std::deque<ChildProcess> clients;
    tarnlow::Change change;
    long warm = 0;
    int lines = 0;
    for (int i = 0; i < polls; ++i) {
        if (i % 10 == 0) {
            clients.emplace_back(std::vector<std::string>{captureClientPath(), "--api", i % 20 ? "pulse" : ownApi,
                                                          "--streams", std::to_string(1 + i % 3)});
            if (clients.size() > 6) clients.pop_front();
        }
        std::vector<std::string> ids;
        ASSERT_NO_THROW(ids = tarnlow::CoreAudioProcesses::inputBundleIds(-1)) << "poll " << i;
        for (const auto& id : ids) EXPECT_TRUE(expected.count(id)) << id;
        if (change.next(ids)) ++lines;
        if (i == polls / 10) warm = residentKiB();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    clients.clear();
    std::cout << polls << " polls, " << lines << " changes; resident set after warm-up " << warm << " KiB, at the end "
              << residentKiB() << " KiB\n";
}

} // namespace
