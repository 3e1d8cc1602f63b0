#include "pulse_front_end.hpp"

#include <cstdlib>

namespace tarnlow::os {

std::vector<std::string> pulseSocketPaths(const char* serverList, const char* pulseRuntimePath,
                                          const char* xdgRuntimeDir) {
    std::vector<std::string> paths;
    if (serverList && *serverList) {
        std::string_view list(serverList);
        while (!list.empty()) {
            auto start = list.find_first_not_of(" \t\n");
            if (start == std::string_view::npos) break;
            list.remove_prefix(start);
            auto entry = list.substr(0, list.find_first_of(" \t\n"));
            // Taken off the list before the entry is parsed, so the continue below moves on to the
            // next entry.
            list.remove_prefix(entry.size());
            if (entry.starts_with('{')) {
                auto close = entry.find('}');
                if (close == std::string_view::npos) continue;
                entry.remove_prefix(close + 1);
            }
            // "{ab}unix:/tmp/p" has lost "{ab}" by now and ends as "/tmp/p"; "tcp:host" fails the
            // slash test and is dropped.
            if (entry.starts_with("unix:")) entry.remove_prefix(5);
            if (entry.starts_with('/')) paths.emplace_back(entry);
        }
        return paths;
    }
    if (pulseRuntimePath && *pulseRuntimePath)
        paths.push_back(std::string(pulseRuntimePath) + "/native");
    else if (xdgRuntimeDir && *xdgRuntimeDir)
        paths.push_back(std::string(xdgRuntimeDir) + "/pulse/native");
    paths.emplace_back("/var/run/pulse/native"); // a system-wide server
    return paths;
}

std::vector<std::string> pulseSocketPaths() {
    return pulseSocketPaths(std::getenv("PULSE_SERVER"), std::getenv("PULSE_RUNTIME_PATH"),
                            std::getenv("XDG_RUNTIME_DIR"));
}

PulseFrontEnd findPulseFrontEnd(ProcessFacts& facts, const std::vector<std::string>& paths,
                                const std::vector<pid_t>& processes) {
    for (const auto& path : paths)
        if (auto listener = facts.listenerAt(path)) return {facts.holderOf(*listener, processes, false), path};
    return {};
}

std::optional<SocketFile> pulseSocketFile(ProcessFacts& facts, const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (auto file = facts.socketFileAt(path)) return file;
    return std::nullopt;
}

} // namespace tarnlow::os
