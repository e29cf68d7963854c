#pragma once
// Outside addresses through GIO's default handler for their scheme: the address travels as one
// value to the handler, never through a command line or a shell.
#include "platform/url_launcher.h"

namespace varnock::platform::linux_impl {

class GioUrlLauncher : public UrlLauncher {
 public:
  Status open(const std::string& url) override;
};

}  // namespace varnock::platform::linux_impl
