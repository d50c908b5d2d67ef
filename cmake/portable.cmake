# The code meant to build anywhere: the helpers' plain logic, the scriptable backends and the
# publisher library. Its sources and include folders are written to portable-sources.txt for
# scripts/macos-check.sh, which compiles them for arm64 macOS, so nothing Linux-only creeps in.
set(QUORVIX_PORTABLE_TARGETS
  quorvix_capture_core quorvix_capture_sim
  lk_publisher_core quorvix_livekit_publisher
  shortcuts_core)
set(portable_lines "")
foreach(target IN LISTS QUORVIX_PORTABLE_TARGETS)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
    if(path MATCHES "\\.(cpp|cc|c)$")
      string(APPEND portable_lines "source ${path}\n")
    endif()
  endforeach()
endforeach()
foreach(dir
    ${CMAKE_SOURCE_DIR}/capture-helper/src
    ${CMAKE_SOURCE_DIR}/livekit-publisher/include
    ${CMAKE_SOURCE_DIR}/livekit-publisher/src
    ${CMAKE_SOURCE_DIR}/livekit-publisher/redaction
    ${CMAKE_BINARY_DIR}/livekit-publisher/gen
    ${CMAKE_SOURCE_DIR}/shortcuts/src)
  string(APPEND portable_lines "include ${dir}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/portable-sources.txt "${portable_lines}")
