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
# the suite has: gtest's own 5 s failed a sanitizer build's listing on a busy machine. A row of a
# table (a parameterised test) is named by its own name, or its index, never by a print of its value.
function(varnock_discover_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 NO_PRETTY_VALUES ${ARGN})
endfunction()

# varnock_gcc12_quiet(-Wno-x BUILD_TYPES type... SOURCES file...): leaves warning x out for the named
# sources (paths from the top of the tree) in the named build types of GCC before 13, for a known false
# positive of that compiler. Called once every folder with targets has been added: a source's options
# belong to the folder whose target compiles it. What a tree leaves out, and where, is written to
# quieted_warnings.txt in the build folder (one "option<TAB>source" a line), which the warnings test
# takes as the only places a warning may be left out.
function(varnock_gcc12_quiet option)
  cmake_parse_arguments(PARSE_ARGV 1 quiet "" "" "BUILD_TYPES;SOURCES")
  if(NOT quiet_BUILD_TYPES OR NOT quiet_SOURCES OR quiet_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "varnock_gcc12_quiet(${option}): name BUILD_TYPES and SOURCES, and nothing else")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 13)
    return()
  endif()
  set(folders ${CMAKE_SOURCE_DIR})
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending folder)
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${below})
    list(APPEND pending ${below})
  endwhile()
  string(JOIN "," types ${quiet_BUILD_TYPES})
  list(TRANSFORM quiet_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  set_property(SOURCE ${quiet_SOURCES} DIRECTORY ${folders} APPEND PROPERTY COMPILE_OPTIONS
    $<$<CONFIG:${types}>:${option}>)
  foreach(source ${quiet_SOURCES})
    set_property(GLOBAL APPEND PROPERTY VARNOCK_QUIETED "$<$<CONFIG:${types}>:${option}\t${source}\n>")
  endforeach()
endfunction()

function(varnock_write_quieted_list)
  get_property(entries GLOBAL PROPERTY VARNOCK_QUIETED)
  string(JOIN "" content ${entries})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/quieted_warnings.txt CONTENT "${content}")
endfunction()
# Written once the whole tree has been read, so every call above is in it (none on another compiler).
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL varnock_write_quieted_list)
