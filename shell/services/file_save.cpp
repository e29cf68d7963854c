#include "services/file_save.h"

namespace varnock::services {

// Least body until the save dialog lands.
SaveDialogOutcome save_with_dialog(void*, const std::string&) {
  return SaveFailed{"The save dialog is not available."};
}

}  // namespace varnock::services
