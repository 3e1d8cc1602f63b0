#include <tarnlow/change.hpp>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace tarnlow {

namespace {
// Compact, members in key order (nlohmann's default object), "/" as is,
// non-ASCII as itself, control characters escaped. Throws on invalid UTF-8.
std::string encode(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// A report line; nothing when it cannot be written.
std::optional<std::string> reportLine(const nlohmann::json& value) {
    try {
        return encode(value);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}
} // namespace

std::optional<std::string> Change::next(const std::vector<std::string>& ids) {
    auto normalized = detail::normalizedIds(ids);
    if (last_ && *last_ == normalized) return std::nullopt;
    last_ = std::move(normalized);
    return reportLine(nlohmann::json{{"inputApps", *last_}});
}

std::optional<std::string> Change::next(const std::vector<std::string>& inputIds,
                                        const std::vector<std::string>& cameraIds) {
    auto input = detail::normalizedIds(inputIds);
    auto camera = detail::normalizedIds(cameraIds);
    if (last_ && lastCamera_ && *last_ == input && *lastCamera_ == camera) return std::nullopt;
    last_ = std::move(input);
    lastCamera_ = std::move(camera);
    return reportLine(nlohmann::json{{"cameraApps", *lastCamera_}, {"inputApps", *last_}});
}

std::string Change::errorLine(std::string_view message) {
    try {
        return encode(nlohmann::json{{"error", message}});
    } catch (const nlohmann::json::exception&) {
        return R"({"error":"unknown"})";
    }
}

} // namespace tarnlow
