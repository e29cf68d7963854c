#pragma once

namespace varnock::services {

// The secure session store is off only when VARNOCK_ENGINE_UI_SECURE_STORAGE is exactly "off";
// read again at every call.
bool secure_storage_enabled();

}  // namespace varnock::services
