# Project-wide warning flags; VEK_WERROR turns them into errors.
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(VEK_WERROR)
  add_compile_options(-Werror)
endif()

# Helper for modules: compile a source list with strict IEEE double arithmetic (no contraction into FMA).
function(vek_strict_fp)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-fno-fast-math")
endfunction()
