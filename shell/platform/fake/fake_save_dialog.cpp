/*
 * Scripted Save As. show records the request, wakes wait_for_requests, then blocks while the
 * dialog is held.
 */
#include "platform/fake/fake_save_dialog.h"

#include <stdexcept>

namespace varnock::platform::fake {

SaveDialogOutcome FakeSaveDialog::show(const SaveDialogRequest& request) {
  std::unique_lock l(mu_);
  requests_.push_back(request);
  cv_.notify_all();
  // crash and answer are read only after release, so changes made while a caller is held still
  // reach that caller.
  cv_.wait(l, [&] { return !held_; });
  if (crash_) throw std::runtime_error("dialog thread ended");
  return answer_;
}

void FakeSaveDialog::answer(SaveDialogOutcome outcome) {
  std::lock_guard l(mu_);
  answer_ = std::move(outcome);
}

void FakeSaveDialog::crash(bool on) {
  std::lock_guard l(mu_);
  crash_ = on;
}

void FakeSaveDialog::hold() {
  std::lock_guard l(mu_);
  held_ = true;
}

void FakeSaveDialog::release() {
  std::lock_guard l(mu_);
  held_ = false;
  cv_.notify_all();
}

void FakeSaveDialog::wait_for_requests(std::size_t n) {
  std::unique_lock l(mu_);
  // Waits without a limit; the count includes requests still held.
  cv_.wait(l, [&] { return requests_.size() >= n; });
}

std::vector<SaveDialogRequest> FakeSaveDialog::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

}  // namespace varnock::platform::fake
