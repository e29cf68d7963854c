#pragma once
// The zip reader the program stages updates with: zlib's minizip, linked in statically, so that the
// program needs no zip library of the system (their sonames differ between the desktops it runs on).
#include <memory>

#include "platform/zip_reader.h"

namespace varnock::platform {

std::shared_ptr<ZipReader> make_minizip_reader();

}  // namespace varnock::platform
