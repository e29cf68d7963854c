#include "app/command_router.h"

namespace varnock::app {

// Least body until the page commands land.
bool invoke_router(const platform::AppHandle&, platform::CommandCall, platform::CommandResponder) {
  return false;
}

}  // namespace varnock::app
