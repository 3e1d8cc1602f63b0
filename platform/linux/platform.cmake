# The Linux platform layer, built into TarnlowCore.
target_sources(TarnlowCore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/service_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_platform.cpp)

# libdispatch's main queue, as far as the tool uses it.
add_library(TarnlowMainQueue STATIC ${CMAKE_CURRENT_LIST_DIR}/main_queue.cpp)
target_include_directories(TarnlowMainQueue PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_features(TarnlowMainQueue PUBLIC cxx_std_20)
