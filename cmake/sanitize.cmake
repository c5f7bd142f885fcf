# Sanitizer and fuzzing builds.
#
# QUILLOMAR_SANITIZE names the sanitizers every target is built with: "" (none),
# "address,undefined" or "thread". Any finding ends the process (no recovery), so it fails the
# test that met it.
#
# QUILLOMAR_FUZZ builds the fuzz targets of fuzz/. In a clang build with AddressSanitizer they
# are libFuzzer programs and all code is built with the coverage that libFuzzer steers by (the
# other programs get the coverage hooks' defaults from the sanitizer's runtime); in any other
# build each target is linked with a driver that runs it over its seed corpus once.
set(QUILLOMAR_SANITIZE "" CACHE STRING "sanitizers for every target: empty, address,undefined or thread")
option(QUILLOMAR_FUZZ "build the fuzz targets (libFuzzer with clang, a seed replayer otherwise)" ON)
set(QUILLOMAR_FUZZ_SECONDS 10 CACHE STRING "how long each fuzz target runs in the test suite (libFuzzer builds)")

set(QM_LIBFUZZER OFF)
if(QUILLOMAR_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND QUILLOMAR_SANITIZE MATCHES "address")
  set(QM_LIBFUZZER ON)
endif()

if(QUILLOMAR_SANITIZE)
  if(NOT QUILLOMAR_SANITIZE MATCHES "^(address,undefined|address|undefined|thread)$")
    message(FATAL_ERROR "QUILLOMAR_SANITIZE: ${QUILLOMAR_SANITIZE} is not one of address,undefined or thread")
  endif()
  set(qm_san -fsanitize=${QUILLOMAR_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${qm_san})
  add_link_options(${qm_san})
endif()

if(QM_LIBFUZZER)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
