# The macOS platform layer: CoreAudio process objects (their enumeration in
# plain C++, core_audio_enumeration.*, and the system calls, system_platform.cpp),
# AppKit's running applications, CoreFoundation strings and the TCC permission
# query, built into TarnlowCore.

# Included from the top-level directory, so Objective-C++ is enabled there, the
# directory common to every target that compiles or links the .mm file.
enable_language(OBJCXX)

# The main loop is libdispatch's main queue (part of libSystem).
add_library(TarnlowEventLoop STATIC ${CMAKE_CURRENT_LIST_DIR}/dispatch_loop.cpp)
target_include_directories(TarnlowEventLoop PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../event_loop)
target_compile_features(TarnlowEventLoop PUBLIC cxx_std_20)

target_sources(TarnlowCore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core_audio_enumeration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/running_application.mm
  ${CMAKE_CURRENT_LIST_DIR}/service_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcc.cpp)
target_include_directories(TarnlowCore PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(TarnlowCore PRIVATE $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-arc>)
target_link_libraries(TarnlowCore PRIVATE
  "-framework CoreAudio" "-framework CoreFoundation" "-framework AppKit")
