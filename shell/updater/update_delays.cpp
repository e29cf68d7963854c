#include "updater/update_delays.h"

namespace varnock::updater {

UpdateDelays& update_delays() {
  static UpdateDelays delays;
  return delays;
}

}  // namespace varnock::updater
