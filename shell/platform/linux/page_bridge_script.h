#pragma once
// The framework's own document-start scripts: the command bridge the page calls, the body guard for
// requests to custom schemes, and the prototype freeze.
#include <string>
#include <vector>

namespace varnock::platform::linux_impl {

// Name of the WebKit script message handler (with reply) behind window.__VARNOCK_INVOKE__.
inline constexpr const char* kBridgeHandlerName = "varnock";

// Defines window.__VARNOCK_INVOKE__(name, args) -> Promise and rewrites Blob/FormData bodies of
// fetch and XMLHttpRequest calls to the given custom schemes as text. Scheme names are the
// framework's own (letters, digits, "+", "-", "."); any other character is dropped.
std::string bridge_script(const std::vector<std::string>& custom_schemes);

// Freezes Object.prototype.
std::string freeze_prototype_script();

}  // namespace varnock::platform::linux_impl
