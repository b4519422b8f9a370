# Project-wide warning flags; VEK_WERROR turns them into errors.
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(VEK_WERROR)
  add_compile_options(-Werror)
endif()

# clang's lock analysis over the modules' own code (annotations in core/thread_annotations.h).
option(VEK_THREAD_SAFETY "Check lock annotations with clang's -Wthread-safety, as errors" OFF)
if(VEK_THREAD_SAFETY AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VEK_THREAD_SAFETY needs clang (CXX=clang++-14)")
endif()

# Helper for modules: compile a source list with strict IEEE double arithmetic (no contraction into FMA).
function(vek_strict_fp)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-fno-fast-math")
endfunction()
