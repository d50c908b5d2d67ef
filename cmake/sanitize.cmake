# Sanitizer builds (scripts/sanitize.sh builds them into build-asan/ and build-tsan/):
#   -DQUORVIX_SANITIZE=asan   AddressSanitizer + UndefinedBehaviorSanitizer
#   -DQUORVIX_SANITIZE=tsan   ThreadSanitizer
# Everything we compile is instrumented; the engine's own library (liblivekit_ffi.so) is not.
set(QUORVIX_SANITIZE "" CACHE STRING "Sanitizer build: empty, asan or tsan")
if(QUORVIX_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUORVIX_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUORVIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVIX_SANITIZE must be empty, asan or tsan")
endif()

# The protobuf classes generated from the engine's message descriptors are by far the largest
# compile: in sanitizer builds they are instrumented but not optimised, to keep the test run short.
# (Left uninstrumented, ThreadSanitizer mistakes their inline accessors for reads of freed memory.)
function(quorvix_quick_generated_code)
  if(TARGET lk_proto)
    target_compile_options(lk_proto PRIVATE -O0 -g0)
  endif()
endfunction()
if(NOT QUORVIX_SANITIZE STREQUAL "")
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quorvix_quick_generated_code)
endif()
