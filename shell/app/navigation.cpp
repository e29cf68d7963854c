#include "app/navigation.h"

namespace varnock::app {

// Least bodies until the navigation policy lands: stay on the application's own pages.
bool check_navigation(const std::string& url) {
  return url.rfind("varnock-app://localhost/", 0) == 0 || url == "about:blank";
}

platform::NewWindowAction handle_new_window(const platform::AppHandle&, const std::string&,
                                            const platform::WindowFeatures&) {
  return platform::NewWindowAction::Deny;
}

}  // namespace varnock::app
