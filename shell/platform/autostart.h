#pragma once
// Per-user commands run once at the user's next sign-in. linux/ writes XDG autostart entries; fake/
// keeps them in memory.
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace varnock::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Adds or replaces the entry `name` running `argv` (program first) at the next sign-in.
  virtual Status add(const std::string& name, const std::vector<std::string>& argv) = 0;
  // Removes the entry; an entry that is not there counts as removed.
  virtual Status remove(const std::string& name) = 0;
};

std::shared_ptr<Autostart> autostart();
void install_autostart(std::shared_ptr<Autostart> impl);

}  // namespace varnock::platform
