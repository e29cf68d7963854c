/*
 * Keeps the process-wide SaveDialog under a mutex; save_dialog returns null until set_save_dialog
 * installs one.
 */
#include "platform/save_dialog.h"

#include <mutex>

namespace varnock::platform {

namespace {
std::mutex g_mu;
std::shared_ptr<SaveDialog> g_dialog;
}  // namespace

std::shared_ptr<SaveDialog> save_dialog() {
  std::lock_guard l(g_mu);
  return g_dialog;
}

void set_save_dialog(std::shared_ptr<SaveDialog> dialog) {
  std::lock_guard l(g_mu);
  g_dialog = std::move(dialog);
}

}  // namespace varnock::platform
