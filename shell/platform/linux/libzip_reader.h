#pragma once
// The zip reader on libzip.
#include <memory>

#include "platform/zip_reader.h"

namespace varnock::platform {

std::shared_ptr<ZipReader> make_libzip_reader();

}  // namespace varnock::platform
