#pragma once
// The desktop application framework over GTK 3 + WebKitGTK 4.1.
#include <memory>
#include <optional>
#include <string>

#include "platform/app_framework.h"

namespace varnock::platform::linux_impl {

std::unique_ptr<AppBuilder> make_gtk_app_builder();

// The path of an address under the application scheme and host ("" for "scheme://host"), without
// query or fragment; none when the scheme or host differ.
std::optional<std::string> app_path_of(const std::string& uri, const std::string& scheme, const std::string& host);

}  // namespace varnock::platform::linux_impl
