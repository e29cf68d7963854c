# varnock_module(target dir...): a static library of every .cpp directly inside the given folders.
# An empty module still gets a target so other layers can link it before its code lands.
function(varnock_module target)
  set(srcs)
  foreach(dir ${ARGN})
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND srcs ${dir_srcs})
  endforeach()
  add_library(${target} STATIC ${srcs} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/shell ${CMAKE_BINARY_DIR}/generated)
endfunction()

# varnock_unit_test(name dir libs...): one GoogleTest program per test folder.
function(varnock_unit_test name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/shell)
  target_compile_definitions(${name} PRIVATE VARNOCK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VARNOCK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  varnock_discover_tests(${name} PROPERTIES LABELS unit)
endfunction()

# A test program's tests, listed when ctest first runs it. The listing gets the bound every start of
# the suite has: gtest's own 5 s failed a sanitizer build's listing on a busy machine.
function(varnock_discover_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 ${ARGN})
endfunction()
