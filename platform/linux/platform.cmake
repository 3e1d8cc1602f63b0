# The Linux platform layer, one library per layer, each seeing only the headers
# of the layers it builds on:
#   event_loop/    the main loop: one thread on epoll (the tool links it too)
#   processes/     what the kernel says about processes, and the process objects
#   sound_server/  what every sound server is reduced to (headers)
#   pipewire/      PipeWire, through libpipewire loaded at run time
#   pulseaudio/    PulseAudio, through libpulse loaded at run time
#   alsa/          the kernel's view of ALSA capture devices (its own CMakeLists.txt)
# input_holders.cpp, at the top, builds the input holders from the process
# objects and goes into TarnlowCore.
pkg_check_modules(libpipewire REQUIRED IMPORTED_TARGET libpipewire-0.3)
pkg_check_modules(libpulse REQUIRED IMPORTED_TARGET libpulse)

set(linux_dir ${CMAKE_CURRENT_LIST_DIR})

# The main loop on epoll. It and the processes layer use each other (the loop
# holds the standard descriptors open first; process ends are watched on it),
# which CMake allows between static libraries.
add_library(TarnlowEventLoop STATIC ${linux_dir}/event_loop/epoll_loop.cpp)
target_include_directories(TarnlowEventLoop PUBLIC ${linux_dir}/event_loop ${linux_dir}/../event_loop)
target_compile_features(TarnlowEventLoop PUBLIC cxx_std_20)
set_target_properties(TarnlowEventLoop PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(TarnlowEventLoop PRIVATE TarnlowLinuxProcesses)

add_library(TarnlowLinuxSoundServer INTERFACE)
target_include_directories(TarnlowLinuxSoundServer INTERFACE ${linux_dir}/sound_server)

add_library(TarnlowLinuxProcesses STATIC
  ${linux_dir}/processes/descriptors.cpp
  ${linux_dir}/processes/process_facts.cpp
  ${linux_dir}/processes/process_objects.cpp
  ${linux_dir}/processes/procfs.cpp
  ${linux_dir}/processes/pulse_claims.cpp
  ${linux_dir}/processes/responsibility.cpp
  ${linux_dir}/processes/unix_sockets.cpp)
target_include_directories(TarnlowLinuxProcesses PUBLIC ${linux_dir}/processes)
target_link_libraries(TarnlowLinuxProcesses PUBLIC TarnlowLinuxSoundServer TarnlowEventLoop)

add_library(TarnlowLinuxPipeWire STATIC
  ${linux_dir}/pipewire/pipewire_connection.cpp
  ${linux_dir}/pipewire/pipewire_graph.cpp
  ${linux_dir}/pipewire/pipewire_library.cpp
  ${linux_dir}/pipewire/pipewire_props.cpp
  ${linux_dir}/pipewire/pipewire_server.cpp
  ${linux_dir}/pipewire/pulse_front_end.cpp)
target_include_directories(TarnlowLinuxPipeWire PUBLIC ${linux_dir}/pipewire)
# libpipewire is loaded at run time: its headers alone.
target_include_directories(TarnlowLinuxPipeWire PRIVATE ${libpipewire_INCLUDE_DIRS})
target_compile_options(TarnlowLinuxPipeWire PRIVATE ${libpipewire_CFLAGS_OTHER})
target_link_libraries(TarnlowLinuxPipeWire PUBLIC TarnlowLinuxSoundServer PRIVATE TarnlowLinuxProcesses
  TarnlowEventLoop ${CMAKE_DL_LIBS})

add_library(TarnlowLinuxPulseAudio STATIC
  ${linux_dir}/pulseaudio/pulse_connection.cpp
  ${linux_dir}/pulseaudio/pulse_library.cpp
  ${linux_dir}/pulseaudio/pulse_mainloop_bridge.cpp
  ${linux_dir}/pulseaudio/pulse_picture.cpp
  ${linux_dir}/pulseaudio/pulse_server.cpp)
target_include_directories(TarnlowLinuxPulseAudio PUBLIC ${linux_dir}/pulseaudio)
# libpulse is loaded at run time, and only where no PipeWire answers: its headers alone.
target_include_directories(TarnlowLinuxPulseAudio PRIVATE ${libpulse_INCLUDE_DIRS})
target_link_libraries(TarnlowLinuxPulseAudio PUBLIC TarnlowLinuxSoundServer PRIVATE TarnlowLinuxProcesses
  TarnlowEventLoop ${CMAKE_DL_LIBS})

foreach(layer TarnlowLinuxProcesses TarnlowLinuxPipeWire TarnlowLinuxPulseAudio)
  target_compile_features(${layer} PUBLIC cxx_std_20)
  set_target_properties(${layer} PROPERTIES CXX_EXTENSIONS OFF)
endforeach()

target_sources(TarnlowCore PRIVATE ${linux_dir}/input_holders.cpp ${linux_dir}/permissions.cpp)
target_link_libraries(TarnlowCore PRIVATE TarnlowLinuxPipeWire TarnlowLinuxPulseAudio TarnlowAlsa
  TarnlowLinuxProcesses TarnlowEventLoop ${CMAKE_DL_LIBS})
