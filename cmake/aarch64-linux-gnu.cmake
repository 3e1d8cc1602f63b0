# Toolchain for building tarnlow for arm64 (aarch64) Linux on an x86_64 Debian
# host, with Debian's cross compiler (g++-aarch64-linux-gnu) against an arm64
# Debian root. scripts/package uses it for the portable tool; by hand:
#
#   cmake -S . -B build-portable-aarch64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake \
#         -DAARCH64_SYSROOT=/var/cache/tarnlow/arm64-build -DTARNLOW_PORTABLE=ON
#
#   AARCH64_SYSROOT  an arm64 Debian root with the -dev packages the build needs
#                    (scripts/foreign-root makes one): the C library, the headers
#                    of libpipewire and libpulse, utf8proc, nlohmann-json.
# The compiler's own C++ runtime (libstdc++, libgcc) is the cross toolchain's.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AARCH64_SYSROOT)
if(NOT AARCH64_SYSROOT)
  set(AARCH64_SYSROOT "$ENV{AARCH64_SYSROOT}")
endif()
if(NOT EXISTS "${AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu/libc.so")
  message(FATAL_ERROR "aarch64: pass -DAARCH64_SYSROOT=<an arm64 Debian root with libc6-dev> (not one: '${AARCH64_SYSROOT}')")
endif()

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT ${AARCH64_SYSROOT})

# Headers, libraries and packages from the root only, never the host's; programs from the host.
set(CMAKE_FIND_ROOT_PATH ${AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${AARCH64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${AARCH64_SYSROOT}")
