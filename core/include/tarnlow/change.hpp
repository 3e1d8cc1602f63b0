#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlow {

// Decides whether a poll's identifiers are worth a line, and makes every line
// the watch mode writes. One per watching process; not thread-safe.
class Change {
public:
    Change() = default;

    // Normalises ids (drops empty texts and repeats, NFC, code-point order) and
    // returns {"inputApps":[...]} when the result differs from the list last
    // reported, or always on the first call. Nothing when unchanged or when the
    // line cannot be encoded (the list then still counts as reported).
    std::optional<std::string> next(const std::vector<std::string>& ids);

    // The same for both sets: each normalised as above, and
    // {"cameraApps":[...],"inputApps":[...]} returned when either differs from
    // the pair last reported, or always on the first call. A Change is given
    // one form of next for its life.
    std::optional<std::string> next(const std::vector<std::string>& inputIds,
                                    const std::vector<std::string>& cameraIds);

    // {"error":"<message>"}, or {"error":"unknown"} when the message cannot be
    // written as JSON text.
    static std::string errorLine(std::string_view message);

private:
    std::optional<std::vector<std::string>> last_;
    std::optional<std::vector<std::string>> lastCamera_; // the two-set form's
};

} // namespace tarnlow
