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

# vek_unit_tests(NAME [THREADED_SUITES] LIBS ...): one GoogleTest program from every .cpp in a test
# folder, registered with CTest under the label "unit". With THREADED_SUITES, suites whose name contains
# "Threaded" (they start threads, sockets or processes) get the label "unit-threaded" instead, so the
# ThreadSanitizer pass (ctest -L threaded) runs them. One label per test: gtest_discover_tests in
# CMake 3.25 keeps only the first entry of a list-valued LABELS, and ctest -L matches by regex.
function(vek_unit_tests name)
  cmake_parse_arguments(T "THREADED_SUITES" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Unit tests may use the shared test support and the process harness of the integration tests.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/integration)
  target_compile_definitions(${name} PRIVATE
    VEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_THREADED_SUITES)
    gtest_discover_tests(${name} TEST_FILTER "-*Threaded*"
      PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name} TEST_FILTER "*Threaded*"
      PROPERTIES LABELS unit-threaded DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
