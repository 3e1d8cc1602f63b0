#include "pipewire_view.hpp"

namespace tarnlow::os {

bool PipeWireView::ask(pw_client* own, Clock::time_point now) {
    if (askedAt_ || !own) return false; // not announced yet: the next round asks
    pw_client_get_permissions(own, 0, UINT32_MAX);
    askedAt_ = now;
    return true;
}

bool PipeWireView::answered(std::uint32_t index, std::uint32_t count, const pw_permission* permissions) {
    askedAt_.reset();
    bool withDefault = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Leaves confirmed_ and restricted_ as they were, so the caller has to act on the false.
        if (!(permissions[i].permissions & PW_PERM_R)) return false;
        if (permissions[i].id == PW_ID_ANY) withDefault = true;
    }
    if (index == 0 && withDefault) confirmed_ = true;
    return true;
}

} // namespace tarnlow::os
