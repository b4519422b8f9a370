# vek_module(NAME [EXCLUDE file ...] [LIBS ...]): one static library from every .cpp in a source
# folder under src/. Its headers are reached as "<folder>/<file>.h" only by the module itself and by
# targets that link it: each module gets an include root of its own (a link to its folder), so a
# module that includes a header of a module it does not link fails to build.
function(vek_module name)
  cmake_parse_arguments(M "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(excluded ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/src/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${M_LIBS})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/module_include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${root})
  if(VEK_THREAD_SAFETY)
    target_compile_options(${name} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
endfunction()

# vek_unit_tests(NAME LIBS ... [THREADED_SUITES suite ...] [SLOW_SUITES suite ...]): one GoogleTest
# program from every .cpp in a test folder, its tests labelled "unit" and, for the listed suites,
# "unit-threaded" or "unit-slow" (see vek_discover_tests below).
function(vek_unit_tests name)
  cmake_parse_arguments(T "" "" "LIBS;THREADED_SUITES;SLOW_SUITES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  vek_test_support(${name})
  vek_discover_tests(${name} KIND unit THREADED_SUITES ${T_THREADED_SUITES} SLOW_SUITES ${T_SLOW_SUITES})
endfunction()

# vek_test_support(TARGET): the shared test helpers (tests/support: process harness, loopback listener,
# test pool, log capture) and the source and build folders they find fixtures and programs in.
# Test code is compiled lightly (-O1, line tables only): it is not what is measured, the code under
# test keeps the build's own flags, and at -O2 -g the GoogleTest-heavy test files were half of the
# build's time.
function(vek_test_support target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>" $<$<CONFIG:Release>:-O1>)
  target_compile_definitions(${target} PRIVATE
    VEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEK_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# vek_discover_tests(TARGET KIND <unit|integration> [THREADED] [THREADED_SUITES suite ...]
#                    [SLOW_SUITES suite ...] [SLOW_TESTS suite.test ...]): registers a GoogleTest
# program's tests with CTest, labelled where the program is declared. Every test is labelled KIND,
# with "-threaded" added for the suites in THREADED_SUITES (for every test with THREADED): they start
# threads, socket servers or processes, and the ThreadSanitizer pass (ctest -L threaded) runs them;
# and "-slow" added for SLOW_SUITES and SLOW_TESTS, which the AddressSanitizer pass (ctest -LE slow)
# skips. So a test's label is one of KIND, KIND-threaded, KIND-slow and KIND-threaded-slow: one label
# per test, because gtest_discover_tests in CMake 3.25 keeps only the first entry of a list-valued
# LABELS, and ctest -L/-LE match labels as regular expressions. Suites are named as in their TEST()
# line; a parameterised one matches under any instantiation prefix. A listed suite or test that the
# program does not have stops ctest with an error, so a rename cannot drop a label unnoticed.
function(vek_discover_tests target)
  cmake_parse_arguments(D "THREADED" "KIND" "THREADED_SUITES;SLOW_SUITES;SLOW_TESTS" ${ARGN})
  if(NOT D_KIND)
    message(FATAL_ERROR "vek_discover_tests(${target}): KIND is required")
  endif()
  # Slow entries whose suite is threaded get both marks.
  set(slow_threaded "")
  set(slow_only "")
  foreach(entry ${D_SLOW_SUITES} ${D_SLOW_TESTS})
    string(REGEX REPLACE "\\..*" "" suite "${entry}")
    if(D_THREADED OR suite IN_LIST D_THREADED_SUITES)
      list(APPEND slow_threaded ${entry})
    else()
      list(APPEND slow_only ${entry})
    endif()
  endforeach()
  _vek_gtest_patterns(threaded ${D_THREADED_SUITES})
  _vek_gtest_patterns(slow ${D_SLOW_SUITES} ${D_SLOW_TESTS})
  set(plain_label ${D_KIND})
  if(D_THREADED)
    set(plain_label ${D_KIND}-threaded)
  endif()
  set(excluded ${threaded} ${slow})
  list(JOIN excluded ":" excluded)
  set(plain_filter "*")
  if(excluded)
    set(plain_filter "-${excluded}")
  endif()
  gtest_discover_tests(${target} TEST_FILTER "${plain_filter}" TEST_LIST ${target}_plain
    PROPERTIES LABELS ${plain_label} DISCOVERY_TIMEOUT 60)
  set(groups "")
  if(threaded)
    list(JOIN threaded ":" filter)
    if(slow)
      list(JOIN slow ":" slow_filter)
      string(APPEND filter "-${slow_filter}")
    endif()
    gtest_discover_tests(${target} TEST_FILTER "${filter}" TEST_LIST ${target}_threaded
      PROPERTIES LABELS ${D_KIND}-threaded DISCOVERY_TIMEOUT 60)
    list(APPEND groups ${target}_threaded)
  endif()
  if(slow_threaded)
    _vek_gtest_patterns(patterns ${slow_threaded})
    list(JOIN patterns ":" filter)
    gtest_discover_tests(${target} TEST_FILTER "${filter}" TEST_LIST ${target}_threaded_slow
      PROPERTIES LABELS ${D_KIND}-threaded-slow DISCOVERY_TIMEOUT 60)
    list(APPEND groups ${target}_threaded_slow)
  endif()
  if(slow_only)
    _vek_gtest_patterns(patterns ${slow_only})
    list(JOIN patterns ":" filter)
    gtest_discover_tests(${target} TEST_FILTER "${filter}" TEST_LIST ${target}_slow
      PROPERTIES LABELS ${D_KIND}-slow DISCOVERY_TIMEOUT 60)
    list(APPEND groups ${target}_slow)
  endif()
  if(NOT groups)
    return()
  endif()
  # Run by ctest after the discovered tests are loaded (skipped while the program is not built): each
  # listed suite or test names at least one labelled test.
  set(check ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  set(labelled "")
  foreach(group ${groups})
    string(APPEND labelled " \${${group}}")
  endforeach()
  file(WRITE ${check} "if(DEFINED ${target}_plain)\n")
  foreach(entry ${D_THREADED_SUITES} ${D_SLOW_SUITES} ${D_SLOW_TESTS})
    string(REPLACE "." "\\\\." pattern "${entry}")
    file(APPEND ${check}
      "  set(found FALSE)\n"
      "  foreach(test${labelled})\n"
      "    if(test MATCHES \"^([^./]*/)?${pattern}(\\\\.|/| |$)\")\n"
      "      set(found TRUE)\n"
      "    endif()\n"
      "  endforeach()\n"
      "  if(NOT found)\n"
      "    message(FATAL_ERROR \"${target} has no ${entry}, which its CMakeLists.txt labels\")\n"
      "  endif()\n")
  endforeach()
  file(APPEND ${check} "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${check})
endfunction()

# gtest filter patterns for suites ("S") and single tests ("S.T"), with or without an instantiation
# prefix and a parameter suffix.
function(_vek_gtest_patterns out)
  set(patterns "")
  foreach(entry ${ARGN})
    if(entry MATCHES "\\.")
      list(APPEND patterns "${entry}" "${entry}/*" "*/${entry}" "*/${entry}/*")
    else()
      list(APPEND patterns "${entry}.*" "*/${entry}.*")
    endif()
  endforeach()
  set(${out} ${patterns} PARENT_SCOPE)
endfunction()
