#pragma once

// What the stand-ins for CoreAudio and CoreMediaIO check of every property
// read: global scope, the main element, no qualifier.

#include <gtest/gtest.h>

#include "core_audio_enumeration.hpp"

inline void expectPlainGlobalRead(const tarnlow::macos::PropertyAddress& address, std::uint32_t qualifierSize,
                                  const void* qualifier) {
    EXPECT_EQ(address.scope, tarnlow::macos::fourCharCode("glob"));
    EXPECT_EQ(address.element, 0u);
    EXPECT_EQ(qualifierSize, 0u);
    EXPECT_EQ(qualifier, nullptr);
}
