// Prints who films, as the kernel's view of cameras and PipeWire's camera
// rules see it, each time that changes: one line on standard output in the
// shape of the tool's own, {"cameraApps":[...]} (names as the tool gives
// them where no application id is known: the executable), and what it was
// made of on standard error. Ends when standard input ends.
//
//   video_probe [--pipewire]   --pipewire: read PipeWire's graph too (its
//                              daemon's hold on a camera is left out of the
//                              kernel's view: the graph names the readers)
//
// The real-kernel tests (tests/vm/) use it until the tool itself reports cameras.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "camera_view.hpp"
#include "event_loop.hpp"
#include "pipewire_cameras.hpp"
#include "pipewire_connection.hpp"
#include "pipewire_library.hpp"
#include "procfs.hpp"

using namespace tarnlow;
using namespace tarnlow::os;

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

class Probe {
public:
    explicit Probe(bool pipewire) : pipewire_(pipewire) {}

    void look() {
        std::set<std::string> names;
        std::string detail;
        std::vector<pid_t> server;
        if (pipewire_ && connection_.refresh(std::chrono::milliseconds(2000))) {
            if (const auto daemon = connection_.daemonPid()) server.push_back(*daemon);
            for (const auto& reader : cameraReaders(connection_.graph())) {
                const auto client = reader.clientId ? connection_.graph().clients.find(*reader.clientId)
                                                    : connection_.graph().clients.end();
                std::optional<pid_t> pid;
                if (client != connection_.graph().clients.end()) pid = client->second.securePid;
                const bool own = !pid || (!server.empty() && *pid == server.front());
                const std::string name = own ? "pipewire" : nameOf(*pid);
                names.insert(name);
                detail += " pipewire node " + std::to_string(reader.node) + " (" + name + ") reads camera node";
                for (const auto camera : reader.cameras) detail += " " + std::to_string(camera);
                detail += ";";
            }
            // What ran since the last look has been counted (a reader that came and went).
            connection_.forgetWhatEnded();
        }
        for (const auto& camera : view_.read(video::KernelCameraView::Clock::now(), server)) {
            detail += " " + camera.node + " [" + camera.card + "]";
            for (const pid_t pid : camera.holders) {
                names.insert(nameOf(pid));
                detail += " " + std::to_string(pid) + " " + nameOf(pid);
            }
            if (camera.heldUnnamed) {
                names.insert(video::unnamedUse(camera));
                detail += " held by someone unnamed";
            }
            detail += ";";
        }
        std::string line = "{\"cameraApps\":[";
        for (const auto& name : names) line += (line.back() == '[' ? "" : ",") + quoted(name);
        line += "]}";
        if (line != last_) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            last_ = line;
        }
        if (detail != lastDetail_) {
            std::fprintf(stderr, "video_probe:%s\n", detail.c_str());
            lastDetail_ = detail;
        }
    }

    void run() {
        auto& loop = mainLoop();
        auto input = loop.watchReadable(STDIN_FILENO, [] {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) std::exit(0);
        });
        EventLoop::Handle kernel;
        if (view_.fd() >= 0)
            kernel = loop.watchReadable(view_.fd(), [this] {
                if (view_.drain()) look();
            });
        // Looked at soon after the graph changes, never inside the connection's own dispatch.
        EventLoop::Handle soon;
        connection_.setChangeHandler([&] {
            if (!soon)
                soon = loop.soon([&] {
                    soon.reset();
                    look();
                });
        });
        auto poll = loop.every(std::chrono::milliseconds(250), [this] { look(); });
        look();
        loop.runForever();
    }

private:
    // A process's executable as it is now (a shell that opened the camera for a program it then
    // runs is that program), or as last seen (a reader that read for a moment has ended by
    // the time it is told).
    const std::string& nameOf(pid_t pid) {
        auto& name = names_[pid];
        if (auto now = executableNameOf(pid)) name = std::move(*now);
        if (name.empty()) name = "pid " + std::to_string(pid);
        return name;
    }

    bool pipewire_;
    std::map<pid_t, std::string> names_;
    video::KernelCameraView view_;
    PipeWireConnection connection_;
    std::string last_, lastDetail_;
};

} // namespace

int main(int argc, char** argv) {
    const bool pipewire = argc > 1 && std::strcmp(argv[1], "--pipewire") == 0;
    if (pipewire && !libpipewireLoaded()) {
        std::fprintf(stderr, "video_probe: libpipewire cannot be loaded\n");
        return 1;
    }
    Probe(pipewire).run();
}
