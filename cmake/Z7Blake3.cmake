# BLAKE3 is built from the official C sources that Debian's librust-blake3-dev installs, read from
# their installed place; nothing of them is copied into this repository.
file(GLOB _z7_blake3_dirs /usr/share/cargo/registry/blake3-*/c)
list(SORT _z7_blake3_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _z7_blake3_dirs 0 Z7_BLAKE3_DIR)
if(NOT Z7_BLAKE3_DIR OR NOT EXISTS ${Z7_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps.sh (librust-blake3-dev)")
endif()
set(_z7_blake3_src ${Z7_BLAKE3_DIR}/blake3.c ${Z7_BLAKE3_DIR}/blake3_dispatch.c
    ${Z7_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND UNIX)
  # The hand-written assembly hashes about a sixth faster than the intrinsics build of the same
  # routines, which matters where whole files are hashed.
  enable_language(ASM)
  foreach(_z7_simd sse2 sse41 avx2 avx512)
    list(APPEND _z7_blake3_src ${Z7_BLAKE3_DIR}/blake3_${_z7_simd}_x86-64_unix.S)
  endforeach()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _z7_blake3_src ${Z7_BLAKE3_DIR}/blake3_sse2.c ${Z7_BLAKE3_DIR}/blake3_sse41.c
       ${Z7_BLAKE3_DIR}/blake3_avx2.c ${Z7_BLAKE3_DIR}/blake3_avx512.c)
  set_source_files_properties(${Z7_BLAKE3_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS "-msse2")
  set_source_files_properties(${Z7_BLAKE3_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS "-msse4.1")
  set_source_files_properties(${Z7_BLAKE3_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties(${Z7_BLAKE3_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
else()
  set(_z7_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(z7blake3 STATIC ${_z7_blake3_src})
target_include_directories(z7blake3 SYSTEM PUBLIC ${Z7_BLAKE3_DIR})
target_compile_definitions(z7blake3 PRIVATE ${_z7_blake3_defs})
target_compile_options(z7blake3 PRIVATE -w)
