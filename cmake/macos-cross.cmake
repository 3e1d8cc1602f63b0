# Toolchain for building tarnlow for macOS on Linux with LLVM (Debian's clang-14,
# lld-14 and llvm-14) against a macOS SDK. scripts/macos-cross uses it; by hand:
#
#   cmake -S . -B build-macos/arm64 -G Ninja --toolchain cmake/macos-cross.cmake \
#         -DMACOS_SDK=/path/to/MacOSX14.2.sdk -DMACOS_ARCH=arm64 -DMACOS_DEPS=/prefix
#
#   MACOS_SDK   the SDK (a sysroot: usr/include, usr/lib, System/Library/Frameworks);
#               it must hold libSystem and libc++ link stubs (scripts/macos-cross
#               makes a view of the SDK that does)
#   MACOS_ARCH  arm64 (default) or x86_64: one architecture per build directory
#   MACOS_DEPS  optional prefix with the dependencies built for that architecture
#               (nlohmann-json, utf8proc with its libutf8proc.pc, GoogleTest)
#   MACOS_LLVM_SUFFIX  suffix of the LLVM tools' names, default -14

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 23.2) # the Darwin kernel of macOS 14.2

# try_compile projects read this file again: hand them the settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MACOS_SDK MACOS_ARCH MACOS_DEPS MACOS_LLVM_SUFFIX)

if(NOT MACOS_SDK)
  set(MACOS_SDK "$ENV{MACOS_SDK}")
endif()
if(NOT IS_DIRECTORY "${MACOS_SDK}")
  message(FATAL_ERROR "macos-cross: pass -DMACOS_SDK=<the macOS SDK> (not a directory: '${MACOS_SDK}')")
endif()
if(NOT MACOS_ARCH)
  set(MACOS_ARCH arm64)
endif()
if(NOT DEFINED MACOS_LLVM_SUFFIX)
  set(MACOS_LLVM_SUFFIX -14)
endif()

set(CMAKE_SYSTEM_PROCESSOR ${MACOS_ARCH})
set(CMAKE_OSX_ARCHITECTURES ${MACOS_ARCH} CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET 14.2 CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT ${MACOS_SDK} CACHE PATH "" FORCE)

set(triple ${MACOS_ARCH}-apple-macos14.2)
foreach(lang C CXX OBJC OBJCXX)
  set(CMAKE_${lang}_COMPILER_TARGET ${triple})
endforeach()
find_program(MACOS_CLANG clang${MACOS_LLVM_SUFFIX} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(MACOS_CLANGXX clang++${MACOS_LLVM_SUFFIX} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(MACOS_LD64 ld64.lld${MACOS_LLVM_SUFFIX} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(CMAKE_AR llvm-ar${MACOS_LLVM_SUFFIX} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(CMAKE_RANLIB llvm-ranlib${MACOS_LLVM_SUFFIX} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool${MACOS_LLVM_SUFFIX} NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_C_COMPILER ${MACOS_CLANG})
set(CMAKE_OBJC_COMPILER ${MACOS_CLANG})
set(CMAKE_CXX_COMPILER ${MACOS_CLANGXX})
set(CMAKE_OBJCXX_COMPILER ${MACOS_CLANGXX})

# Apple's C++ library, as on a Mac (Debian's clang would pick libstdc++ for
# Darwin, which breaks Objective-C++ with ARC).
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_OBJCXX_FLAGS_INIT "-stdlib=libc++")

# lld for Mach-O; it writes the platform and versions (LC_BUILD_VERSION) only
# when told which ld64 it stands in for.
set(link_flags "--ld-path=${MACOS_LD64} -mlinker-version=711 -stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags}")
# clang passes every LIBRARY_PATH entry to the linker as -L: keep the host's out.
foreach(lang C CXX OBJC OBJCXX)
  set(CMAKE_${lang}_LINKER_LAUNCHER env -u LIBRARY_PATH)
endforeach()

# Compiler checks compile without linking: the link stubs come later.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Test programs for macOS cannot run here to list their tests; ctest on a Mac
# lists them when it runs.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Headers, libraries and packages from the SDK and the dependency prefix only,
# never the host's; programs from the host.
set(CMAKE_FIND_ROOT_PATH ${MACOS_SDK} ${MACOS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(MACOS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${MACOS_DEPS}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "${MACOS_SDK}/usr/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
