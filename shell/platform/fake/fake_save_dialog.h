#pragma once
// Save As for tests: answers what the test scripted, records each request, and can hold a caller
// inside the dialog until the test lets it go.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/save_dialog.h"

namespace varnock::platform::fake {

class FakeSaveDialog : public SaveDialog {
 public:
  SaveDialogOutcome show(const SaveDialogRequest& request) override;

  // The answer to every later show(); by default cancelled.
  void answer(SaveDialogOutcome outcome);
  // Makes show() throw, as a dialog thread that dies without an outcome.
  void crash(bool on);
  // While held, show() blocks after recording its request until release().
  void hold();
  void release();
  // Waits until `n` requests have been made (for tests that overlap calls).
  void wait_for_requests(std::size_t n);
  std::vector<SaveDialogRequest> requests() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SaveDialogOutcome answer_ = SaveCancelled{};
  bool crash_ = false, held_ = false;
  std::vector<SaveDialogRequest> requests_;
};

}  // namespace varnock::platform::fake
