# The capture client (tests/capture_client/main.cpp says what it does), built in the directory
# that includes this file: the end-to-end tests', or the benchmarks' when the tests are off.
if(NOT TARGET PkgConfig::libpulse)
  pkg_check_modules(libpulse REQUIRED IMPORTED_TARGET libpulse)
endif()
if(NOT TARGET PkgConfig::libpipewire_client)
  pkg_check_modules(libpipewire_client REQUIRED IMPORTED_TARGET libpipewire-0.3)
endif()
add_executable(capture_client
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_client.cpp)
target_link_libraries(capture_client PRIVATE PkgConfig::libpulse PkgConfig::libpipewire_client)
target_compile_features(capture_client PRIVATE cxx_std_20)
