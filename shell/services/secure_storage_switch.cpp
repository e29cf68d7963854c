#include "services/secure_storage_switch.h"

#include <cstdlib>
#include <cstring>

namespace varnock::services {

bool secure_storage_enabled() {
  const char* v = std::getenv("VARNOCK_ENGINE_UI_SECURE_STORAGE");
  return !(v && std::strcmp(v, "off") == 0);
}

}  // namespace varnock::services
