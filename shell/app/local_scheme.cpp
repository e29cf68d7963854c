#include "app/local_scheme.h"

namespace varnock::app {

// Least body until the local routes land.
void serve_local_scheme(const platform::AppHandle&, platform::SchemeRequest, platform::SchemeResponder respond) {
  respond(platform::SchemeResponse{404, {}, {}});
}

}  // namespace varnock::app
