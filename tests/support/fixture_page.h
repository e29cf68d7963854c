#pragma once
// The test page of tests/fixtures/page, embedded like the shell's own page (backend origin
// "https://backend.fixture.test"); linked into every test program.
#include "config/page_files.h"

namespace varnock::testing {

const config::PageSource& fixture_page_source();

inline constexpr const char* kFixtureBackendOrigin = "https://backend.fixture.test";

}  // namespace varnock::testing
