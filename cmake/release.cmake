# Release side of the build: the version stamp of --version, install rules, and the package config
# for teams that link the publisher library themselves. scripts/package.sh makes the bundle from it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# --- Version stamp: the project's version, the commit built, and the engine's version (the
# version of the pinned `livekit` wheel the engine library comes from).
file(GLOB _lk_dist_info LIST_DIRECTORIES true "${LIVEKIT_RTC_DIR}/../../livekit-[0-9]*.dist-info")
set(QUORVIX_ENGINE_VERSION "liblivekit_ffi (version unknown)")
if(_lk_dist_info MATCHES "livekit-([0-9][^/]*)\\.dist-info")
  set(QUORVIX_ENGINE_VERSION "liblivekit_ffi from livekit ${CMAKE_MATCH_1}")
endif()
set(_stamp_dir "${CMAKE_BINARY_DIR}/generated")
add_custom_target(quorvix_version_stamp
  COMMAND ${CMAKE_COMMAND} -DOUT=${_stamp_dir}/quorvix_version.h -DVERSION=${PROJECT_VERSION}
          "-DENGINE=${QUORVIX_ENGINE_VERSION}" -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/version-stamp.cmake
  BYPRODUCTS ${_stamp_dir}/quorvix_version.h
  VERBATIM)
add_library(quorvix_version INTERFACE)
target_include_directories(quorvix_version INTERFACE ${_stamp_dir})
add_dependencies(quorvix_version quorvix_version_stamp)
foreach(_program quorvix-capture quorvix-capture-fakepub quorvix-shortcuts)
  target_link_libraries(${_program} PRIVATE quorvix_version)
endforeach()

# --- Install rules. Programs find the engine library through a relative run path, so the
# installed tree can be moved as a whole.
set(QUORVIX_PROGRAMS quorvix-capture quorvix-shortcuts)
file(RELATIVE_PATH _bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(${QUORVIX_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
install(TARGETS ${QUORVIX_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(IMPORTED_RUNTIME_ARTIFACTS livekit_ffi LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)

# The publisher as one static archive: its own objects and those of its internal libraries
# (core logic, the Linux-only VAAPI probe, generated engine messages, the OpenH264 encoder), so a
# consumer links one file plus the engine.
find_library(QUORVIX_OPENH264_ARCHIVE NAMES libopenh264.a REQUIRED)
set(_publisher_archive "${CMAKE_BINARY_DIR}/dist/libquorvix_livekit_publisher.a")
set(_mri "${CMAKE_BINARY_DIR}/dist/publisher.mri")
file(GENERATE OUTPUT ${_mri} CONTENT "create ${_publisher_archive}
addlib $<TARGET_FILE:quorvix_livekit_publisher>
addlib $<TARGET_FILE:lk_publisher_core>
addlib $<TARGET_FILE:lk_publisher_linux>
addlib $<TARGET_FILE:lk_proto>
addlib ${QUORVIX_OPENH264_ARCHIVE}
save
end
")
add_custom_command(OUTPUT ${_publisher_archive}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_publisher_archive}
  COMMAND ${CMAKE_AR} -M < ${_mri}
  DEPENDS quorvix_livekit_publisher lk_publisher_core lk_publisher_linux lk_proto ${_mri}
  COMMENT "Combining the publisher library's archives")
add_custom_target(quorvix_publisher_archive ALL DEPENDS ${_publisher_archive})
install(FILES ${_publisher_archive} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/livekit-publisher/include/lk_publisher.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

set(_config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/quorvix")
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorvix-config.cmake.in
  ${CMAKE_BINARY_DIR}/dist/quorvix-config.cmake
  INSTALL_DESTINATION ${_config_dir}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/dist/quorvix-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/dist/quorvix-config.cmake ${CMAKE_BINARY_DIR}/dist/quorvix-config-version.cmake
        DESTINATION ${_config_dir} COMPONENT development)
