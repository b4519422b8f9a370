# BLAKE3: the official C sources shipped by Debian's librust-blake3-dev, compiled here into a static library.
file(GLOB BLAKE3_CANDIDATES LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT BLAKE3_CANDIDATES)
list(POP_BACK BLAKE3_CANDIDATES BLAKE3_C_DIR)
if(NOT BLAKE3_C_DIR OR NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup.sh (librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 sources: ${BLAKE3_C_DIR}")
add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
target_compile_options(blake3 PRIVATE -w)
