#pragma once
// Sign-in commands as XDG autostart entries in $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
#include <filesystem>
#include <optional>

#include "platform/autostart.h"

namespace varnock::platform::linux_impl {

class XdgAutostart final : public Autostart {
 public:
  Status add(const std::string& name, const std::vector<std::string>& argv) override;
  Status remove(const std::string& name) override;
};

// The folder entries go to, from the environment; none when neither XDG_CONFIG_HOME nor HOME is set.
std::optional<std::filesystem::path> autostart_dir();
}  // namespace varnock::platform::linux_impl
