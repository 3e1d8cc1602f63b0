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
} // namespace

std::optional<std::string> Change::next(const std::vector<std::string>& ids) {
    auto normalized = detail::normalizedIds(ids);
    if (last_ && *last_ == normalized) return std::nullopt;
    last_ = std::move(normalized);
    try {
        return encode(nlohmann::json{{"inputApps", *last_}});
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::string Change::errorLine(std::string_view message) {
    try {
        return encode(nlohmann::json{{"error", message}});
    } catch (const nlohmann::json::exception&) {
        return R"({"error":"unknown"})";
    }
}

} // namespace tarnlow
