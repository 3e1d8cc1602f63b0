# The Linux platform layer: PipeWire or PulseAudio, /proc and cgroups, built into TarnlowCore,
# and libdispatch's main queue as far as the tool uses it.
pkg_check_modules(libpipewire REQUIRED IMPORTED_TARGET libpipewire-0.3)
pkg_check_modules(libpulse REQUIRED IMPORTED_TARGET libpulse)

add_library(TarnlowMainQueue STATIC ${CMAKE_CURRENT_LIST_DIR}/main_queue.cpp)
target_include_directories(TarnlowMainQueue PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_features(TarnlowMainQueue PUBLIC cxx_std_20)
set_target_properties(TarnlowMainQueue PROPERTIES POSITION_INDEPENDENT_CODE ON)

target_sources(TarnlowCore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/descriptors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_graph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_props.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipewire_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/procfs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/responsibility.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unix_sockets.cpp)
# libpipewire and libpulse are loaded at run time (libpulse only where no
# PipeWire answers): their headers alone.
target_include_directories(TarnlowCore PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${libpipewire_INCLUDE_DIRS}
  ${libpulse_INCLUDE_DIRS})
target_compile_options(TarnlowCore PRIVATE ${libpipewire_CFLAGS_OTHER})
target_link_libraries(TarnlowCore PRIVATE TarnlowMainQueue ${CMAKE_DL_LIBS})
