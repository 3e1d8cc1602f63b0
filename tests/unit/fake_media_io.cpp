// Stands in for CoreMediaIO, exporting its two property calls: devices 7 and 8,
// of which 7 runs, named "Fake Camera". Its name comes as the platform layer
// reads it here: a string the caller frees.

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Address {
    std::uint32_t selector, scope, element;
};

constexpr std::uint32_t code(const char (&c)[5]) {
    return std::uint32_t(std::uint8_t(c[0])) << 24 | std::uint32_t(std::uint8_t(c[1])) << 16 |
           std::uint32_t(std::uint8_t(c[2])) << 8 | std::uint32_t(std::uint8_t(c[3]));
}

constexpr std::uint32_t kDevices[] = {7, 8};
constexpr std::int32_t kUnknown = 0x77686f3f; // 'who?'

bool global(const Address* address) { return address->scope == code("glob") && address->element == 0; }

} // namespace

extern "C" std::int32_t CMIOObjectGetPropertyDataSize(std::uint32_t object, const Address* address,
                                                      std::uint32_t qualifierSize, const void*, std::uint32_t* size) {
    if (object != 1 || !global(address) || address->selector != code("dev#") || qualifierSize != 0) return kUnknown;
    *size = sizeof kDevices;
    return 0;
}

extern "C" std::int32_t CMIOObjectGetPropertyData(std::uint32_t object, const Address* address,
                                                  std::uint32_t qualifierSize, const void*, std::uint32_t dataSize,
                                                  std::uint32_t* used, void* data) {
    if (!global(address) || qualifierSize != 0) return kUnknown;
    if (object == 1 && address->selector == code("dev#") && dataSize >= sizeof kDevices) {
        std::memcpy(data, kDevices, sizeof kDevices);
        *used = sizeof kDevices;
        return 0;
    }
    if ((object == 7 || object == 8) && address->selector == code("gone") && dataSize == 4) {
        const std::uint32_t running = object == 7;
        std::memcpy(data, &running, 4);
        *used = 4;
        return 0;
    }
    if (object == 7 && address->selector == code("lnam") && dataSize == sizeof(void*)) {
        const void* name = strdup("Fake Camera");
        std::memcpy(data, &name, sizeof name);
        *used = sizeof name;
        return 0;
    }
    return kUnknown;
}
