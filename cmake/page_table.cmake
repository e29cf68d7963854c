# The embedded page: tools/page_table_gen turns a page folder into a generated C++ table (Brotli
# streams, script hashes, backend origin, window icon). The table is regenerated whenever a file
# under the folder changes, is added or is removed.
#
# varnock_generate_page_table(<out_var> <page_dir> NAME <name> [SYMBOL <ns::function>]
#                             [BACKEND_ORIGIN <origin>] [PUBLISHABLE_KEY <key>])
#   Sets <out_var> to ${CMAKE_BINARY_DIR}/generated/page_table_<name>.cpp, which defines
#   `const varnock::config::PageSource& <ns::function>()` (default varnock::config::embedded_page_source).
#   Must be called in the directory of the target that compiles the file.
#
# varnock_page_table(<target> <page_dir> [BACKEND_ORIGIN ...] [PUBLISHABLE_KEY ...])
#   Compiles a table of <page_dir> into <target> under the default symbol. The target's own
#   definition wins over the one in varnock_config, so a test build of the shell with a page of its
#   own (talking to a loopback backend) is:
#     add_executable(varnock_test_page ${CMAKE_SOURCE_DIR}/shell/main.cpp)
#     target_link_libraries(varnock_test_page PRIVATE varnock_app varnock_platform_linux)
#     varnock_page_table(varnock_test_page ${CMAKE_SOURCE_DIR}/tests/fixtures/page
#                        BACKEND_ORIGIN http://127.0.0.1:47810)

set(VARNOCK_BACKEND_PUBLISHABLE_KEY "" CACHE STRING "Publishable (public) key of the backend, for the page's runtime configuration")
set(VARNOCK_WINDOW_ICON "${CMAKE_SOURCE_DIR}/shell/config/icons/32x32.png" CACHE FILEPATH "PNG the windows carry as their icon")

function(varnock_generate_page_table out_var page_dir)
  cmake_parse_arguments(arg "" "NAME;SYMBOL;BACKEND_ORIGIN;PUBLISHABLE_KEY" "" ${ARGN})
  if(NOT arg_NAME)
    message(FATAL_ERROR "varnock_generate_page_table: NAME is required")
  endif()
  if(NOT arg_SYMBOL)
    set(arg_SYMBOL varnock::config::embedded_page_source)
  endif()
  if(NOT DEFINED arg_BACKEND_ORIGIN)
    set(arg_BACKEND_ORIGIN "${VARNOCK_BACKEND_ORIGIN}")
  endif()
  if(NOT DEFINED arg_PUBLISHABLE_KEY)
    set(arg_PUBLISHABLE_KEY "${VARNOCK_BACKEND_PUBLISHABLE_KEY}")
  endif()
  get_filename_component(page_dir "${page_dir}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
  file(RELATIVE_PATH build_folder "${CMAKE_SOURCE_DIR}" "${page_dir}")
  file(GLOB_RECURSE page_inputs CONFIGURE_DEPENDS "${page_dir}/*")
  set(out "${CMAKE_BINARY_DIR}/generated/page_table_${arg_NAME}.cpp")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND varnock_page_table_gen --page-dir "${page_dir}" --output "${out}" --icon "${VARNOCK_WINDOW_ICON}"
            --symbol "${arg_SYMBOL}" --build-folder "${build_folder}"
            --define "VARNOCK_BACKEND_ORIGIN=${arg_BACKEND_ORIGIN}"
            --define "VARNOCK_BACKEND_PUBLISHABLE_KEY=${arg_PUBLISHABLE_KEY}"
    DEPENDS varnock_page_table_gen ${page_inputs} "${VARNOCK_WINDOW_ICON}"
    COMMENT "Embedding page ${build_folder} (${arg_NAME})"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

function(varnock_page_table target page_dir)
  varnock_generate_page_table(src "${page_dir}" NAME "${target}" ${ARGN})
  target_sources(${target} PRIVATE "${src}")
endfunction()

# The shell's own page, compiled into varnock_config.
varnock_generate_page_table(VARNOCK_PAGE_TABLE_SOURCE "${VARNOCK_PAGE_DIR}" NAME default)

# The test page (tests/fixtures/page) under its own symbol, for tests that serve or save its files.
if(VARNOCK_BUILD_TESTS)
  varnock_generate_page_table(varnock_fixture_page_src "${CMAKE_SOURCE_DIR}/tests/fixtures/page" NAME fixture
    SYMBOL varnock::testing::fixture_page_source BACKEND_ORIGIN https://backend.fixture.test
    PUBLISHABLE_KEY fixture-publishable-key)
  add_library(varnock_fixture_page STATIC "${varnock_fixture_page_src}")
  target_link_libraries(varnock_fixture_page PUBLIC varnock_config)
endif()
