#pragma once

#include <exception>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnlow {

// One process that is running audio input.
struct InputHolder {
    pid_t pid = 0;
    pid_t responsiblePid = 0;  // the process held responsible for pid; pid when none
    std::string ownId;         // the process's own bundle identifier; empty when none
    std::string responsibleId; // bundle identifier of responsiblePid's application; empty when none

    InputHolder() = default;
    // The ids are text: what a platform found (a client's words, a file name)
    // is not trusted to be UTF-8, and each ill-formed sequence becomes U+FFFD.
    InputHolder(pid_t pid, pid_t responsiblePid, std::string ownId, std::string responsibleId);

    friend bool operator==(const InputHolder&, const InputHolder&) = default;
};

// The process list could not be read.
struct ReadError : std::exception {
    std::string message;

    explicit ReadError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

// One identifier per holder (its responsible application's, else its own), leaving
// out holders whose pid or responsiblePid is excludingPid, empty identifiers and
// com.apple.avconferenced; sorted by code point, without repeats.
std::vector<std::string> inputBundleIds(const std::vector<InputHolder>& holders, pid_t excludingPid);

} // namespace tarnlow
