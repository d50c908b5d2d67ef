# Points the library look-ups of the parts at the static archives, before the parts run them, so
# a release carries no dependency on Debian's versioned ICU, libjpeg, libyuv, OpenH264 or protobuf
# sonames.
# Desktop libraries (Xlib and its extensions, libpulse) stay shared: the user's desktop provides them.
# The cache entries set here are the documented result variables of the look-ups the parts make.
function(quorvix_static_archive var name)
  find_library(_archive NAMES lib${name}.a NO_CACHE REQUIRED)
  set(${var} "${_archive}" CACHE FILEPATH "static ${name} for release builds" FORCE)
  unset(_archive)
endfunction()

quorvix_static_archive(ICU_UC_LIBRARY_RELEASE icuuc)          # find_package(ICU COMPONENTS uc)
quorvix_static_archive(ICU_DATA_LIBRARY_RELEASE icudata)
quorvix_static_archive(pkgcfg_lib_ICU_icuuc icuuc)            # pkg_check_modules(ICU icu-uc)
quorvix_static_archive(pkgcfg_lib_ICU_icudata icudata)
quorvix_static_archive(JPEG_LIBRARY_RELEASE jpeg)             # find_package(JPEG)
quorvix_static_archive(Protobuf_LIBRARY_RELEASE protobuf)     # find_package(Protobuf)
quorvix_static_archive(YUV_LIBRARY yuv)                       # find_library(... yuv)
quorvix_static_archive(QUORVIX_YUV_LIB yuv)
quorvix_static_archive(pkgcfg_lib_OPENH264_openh264 openh264)  # pkg_check_modules(OPENH264 openh264)

# What the archives need besides themselves, at the end of every link line (an archive member is
# only taken when something uses it): ICU's data, and zlib (protobuf) and the loader as shared
# libraries, recorded only where used. libstdc++ and libgcc go in statically too, so the programs
# do not depend on the user's C++ runtime version.
set(CMAKE_CXX_STANDARD_LIBRARIES
  "${ICU_DATA_LIBRARY_RELEASE} -Wl,--push-state,--as-needed -lz -ldl -Wl,--pop-state")
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static-libstdc++ -static-libgcc")
