#include "app/single_instance.h"

namespace varnock::app {

// Least bodies until single instance and the return scheme land.
void on_second_instance(const platform::AppHandle&, std::vector<std::string>, std::string) {}
void register_return_scheme(const std::string&, const std::string&) {}

}  // namespace varnock::app
