# Sanitizer and libFuzzer builds of Tarnlow.
#
#   TARNLOW_SANITIZE=address,undefined  every Tarnlow target built and linked with
#                                       these sanitizers (any -fsanitize= list)
#   TARNLOW_FUZZ=ON                     the libFuzzer targets in fuzz/ as well
#                                       (Clang only; address,undefined unless
#                                       TARNLOW_SANITIZE says otherwise)
#
# Included from the top-level CMakeLists.txt before any target is made. The flags
# are set on this directory, so they reach Tarnlow's targets and nothing of a
# project that pulls Tarnlow in with add_subdirectory().

set(TARNLOW_SANITIZE "" CACHE STRING "Sanitizers for all Tarnlow targets, e.g. address,undefined")
option(TARNLOW_FUZZ "Build the libFuzzer targets in fuzz/ (Clang)" OFF)

set(_tarnlow_sanitize "${TARNLOW_SANITIZE}")
if(TARNLOW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TARNLOW_FUZZ needs Clang for libFuzzer, not ${CMAKE_CXX_COMPILER_ID} "
                        "(e.g. -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  if(_tarnlow_sanitize STREQUAL "")
    set(_tarnlow_sanitize address,undefined)
  endif()
endif()

if(NOT _tarnlow_sanitize STREQUAL "")
  string(REPLACE ";" "," _tarnlow_sanitize "${_tarnlow_sanitize}")
  set(_tarnlow_sanitizer_flags -fsanitize=${_tarnlow_sanitize} -fno-omit-frame-pointer)
  if(_tarnlow_sanitize MATCHES "undefined")
    # Undefined behaviour stops the process, so a test or fuzz run fails on it.
    list(APPEND _tarnlow_sanitizer_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_tarnlow_sanitizer_flags})
  add_link_options(${_tarnlow_sanitizer_flags})
  # libstdc++'s own checks (string_view, vector and optional access) abort too;
  # they leave the library's ABI as it is.
  add_compile_definitions($<$<COMPILE_LANGUAGE:CXX>:_GLIBCXX_ASSERTIONS>)
  message(STATUS "Tarnlow: sanitizers ${_tarnlow_sanitize}")
endif()

if(TARNLOW_FUZZ)
  # Coverage for libFuzzer in every target; only fuzz targets link its driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

unset(_tarnlow_sanitizer_flags)
