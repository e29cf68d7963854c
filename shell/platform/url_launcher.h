#pragma once
// Hands an outside address to the user's default program for its scheme. The address is passed as
// one whole value: no command line, no shell.
#include <memory>
#include <string>

#include "base/result.h"

namespace varnock::platform {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // Starts the default program and returns without waiting for it.
  virtual Status open(const std::string& url) = 0;
};

// Null when none is installed.
std::shared_ptr<UrlLauncher> url_launcher();
void set_url_launcher(std::shared_ptr<UrlLauncher> launcher);

}  // namespace varnock::platform
