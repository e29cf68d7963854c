/*
 * Test doubles for opening outside links and registering a URL scheme. Each records every call
 * under its own mutex and answers what the test set. Failures are scripted: the launcher fails
 * every open while set_failing is on, and the registrar fails at one chosen write. Reads return
 * copies, so a test can inspect them while calls continue.
 */
#pragma once
// Doubles for the outside-link and scheme-registration seams: they record what was asked.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/scheme_registrar.h"
#include "platform/url_launcher.h"

namespace varnock::platform::fake {

class FakeUrlLauncher : public UrlLauncher {
 public:
  Status open(const std::string& url) override {
    std::lock_guard l(mu_);
    opened_.push_back(url);
    // The URL is recorded even when the open fails.
    if (fail_) return fail("could not start the default program");
    return {};
  }
  std::vector<std::string> opened() const { std::lock_guard l(mu_); return opened_; }
  void set_failing(bool f) { std::lock_guard l(mu_); fail_ = f; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  bool fail_ = false;
};

// Each registration is two writes, named by the keys in `keys`; `fail_at` makes that write fail.
class FakeSchemeRegistrar : public SchemeRegistrar {
 public:
  struct Call {
    std::string scheme, display_name, executable;
  };
  // Fails when the test clears the executable path.
  Result<std::string> executable_path() override {
    std::lock_guard l(mu_);
    if (!executable_) return fail("no executable path");
    return *executable_;
  }
  std::optional<std::string> program_refusal(const std::string&) override {
    std::lock_guard l(mu_);
    return refusal_;
  }
  Result<bool> withdraw_scheme(const std::string& scheme, const std::string& executable) override {
    std::lock_guard l(mu_);
    // A withdrawal is recorded with an empty display name.
    withdrawals_.push_back({scheme, "", executable});
    return withdrawal_;
  }
  // The call is recorded first, then keys are written in order until fail_at. Example: with
  // fail_at 1, "desktop-entry" lands in written_ and the failure names "default-applications". A
  // fail_at at or past keys.size() lets every write through.
  Status register_scheme(const std::string& scheme, const std::string& display_name,
                         const std::string& executable) override {
    std::lock_guard l(mu_);
    calls_.push_back({scheme, display_name, executable});
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (fail_at_ && *fail_at_ == i) return fail(keys[i]);
      written_.push_back(keys[i]);
    }
    return {};
  }
  void set_executable(std::optional<std::string> exe) { std::lock_guard l(mu_); executable_ = std::move(exe); }
  void set_refusal(std::optional<std::string> why) { std::lock_guard l(mu_); refusal_ = std::move(why); }
  void set_fail_at(std::optional<std::size_t> i) { std::lock_guard l(mu_); fail_at_ = i; }
  // What withdraw_scheme answers: true (something was withdrawn), false, or a failure.
  void set_withdrawal(Result<bool> answer) { std::lock_guard l(mu_); withdrawal_ = std::move(answer); }
  std::vector<Call> withdrawals() const { std::lock_guard l(mu_); return withdrawals_; }
  std::vector<Call> calls() const { std::lock_guard l(mu_); return calls_; }
  std::vector<std::string> written() const { std::lock_guard l(mu_); return written_; }

  std::vector<std::string> keys = {"desktop-entry", "default-applications"};

 private:
  mutable std::mutex mu_;
  std::optional<std::string> executable_ = "/opt/Varnock Test/varnock";
  std::optional<std::size_t> fail_at_;
  std::optional<std::string> refusal_;
  std::vector<Call> calls_;
  std::vector<std::string> written_;
  std::vector<Call> withdrawals_;
  // By default a withdrawal answers false.
  Result<bool> withdrawal_ = false;
};

}  // namespace varnock::platform::fake
