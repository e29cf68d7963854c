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

// Runs `source` only in a document at the application's origin (`scheme`://`host`, no port), and,
// with `empty_documents` set, in "about:blank" as well. Scheme and host are the framework's own
// names (letters, digits, "+", "-", "."); any other character is dropped.
std::string for_app_documents(const std::string& source, const std::string& scheme, const std::string& host,
                              bool empty_documents);

// Freezes Object.prototype.
std::string freeze_prototype_script();

}  // namespace varnock::platform::linux_impl
