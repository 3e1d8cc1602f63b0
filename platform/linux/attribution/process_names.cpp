#include "process_names.hpp"

namespace tarnlow::os {

std::optional<std::string> processName(const ProcessObject& process, ProcessFacts& facts) {
    if (auto name = facts.executableName(process.pid); name && !name->empty()) return *name;
    if (!process.believedBinary.empty()) return process.believedBinary;
    const auto command = facts.commandName(process.pid);
    if (command && !command->empty()) return *command;
    if (!command && !process.statedName.empty() && facts.alive(process.pid)) return process.statedName;
    // Nothing to read: a process that keeps its files from us, or one that
    // has ended since the list was read, which has no name at all.
    if (!facts.alive(process.pid)) return std::nullopt;
    return "pid " + std::to_string(process.pid);
}

NamedProcess namedProcess(const ProcessObject& process, ProcessFacts& facts) {
    const pid_t answer = facts.responsible(process.pid);
    NamedProcess named{process.pid, answer > 0 ? answer : process.pid, {}, facts.sandboxAppId(process.pid)};
    if (named.applicationId.empty()) named.applicationId = facts.applicationId(named.responsiblePid);
    if (named.applicationId.empty()) named.applicationId = process.serverAppId;
    named.name = processName(process, facts).value_or(std::string());
    return named;
}

} // namespace tarnlow::os
