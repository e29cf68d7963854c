#pragma once
// Installs the real Linux implementation of every platform seam for this process. main.cpp calls it
// once before anything else; tests install fakes instead. Each seam adds its one line in install.cpp.

namespace varnock::platform::linux_impl {

void install_linux_platform();

}  // namespace varnock::platform::linux_impl
