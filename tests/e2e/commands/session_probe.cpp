// Calls of the secure session store in a process of its own, against the real credential store:
//   varnock_session_probe [--limit-ms N] op...      (op: get | clear | set; set reads its value
//                                                    from standard input)
// Prints "service=<0|1>" and, for one op, "ok null", "ok <text>" or "error <text>". Several ops
// start together, each on a thread of its own (as calls from several windows do), and each prints
// a line "<op> <milliseconds until it answered> <answer>", in the order given, then
// "left: before descriptors=<n>, after descriptors=<n>" for what the process held open before and
// after the calls.
// --limit-ms sets the store's time limit in place of the shipped one. --kill-after N kills the
// process (SIGKILL) just before its keyring change N+1 (a write or a removal) would start.
// --repeat N runs one op N times, one after the other, and prints a line per answer; a text is
// given as "ok <bytes> <sha256> <runs>", its runs being each stretch of 1,000 or more of one byte
// as "<byte>x<length>", so that a text made of pieces of two shows as such.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/user_lock.h"
#include "platform/linux/secret_credential_store.h"
#include "services/secure_storage.h"

namespace {

std::string answer_text(const varnock::services::SessionAnswer& answer) {
  if (!answer) return "error " + answer.error();
  if (!answer->has_value()) return "ok null";
  return "ok " + **answer;
}

std::string answer_digest(const varnock::services::SessionAnswer& answer) {
  if (!answer || !answer->has_value()) return answer_text(answer);
  const std::string& text = **answer;
  std::string runs;
  for (std::size_t at = 0, end; at < text.size(); at = end) {
    end = text.find_first_not_of(text[at], at);
    if (end == std::string::npos) end = text.size();
    if (end - at >= 1000) runs += (runs.empty() ? "" : ",") + std::string(1, text[at]) + "x" + std::to_string(end - at);
  }
  return "ok " + std::to_string(text.size()) + " " + varnock::to_hex(varnock::sha256(text)) + " " + runs;
}

// Open descriptors. (Threads are not compared: GLib's shared worker pool starts and ends workers
// of its own, which are named after the thread that started them until they name themselves.)
std::string held() {
  std::size_t descriptors = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++descriptors;
  }
  return "descriptors=" + std::to_string(descriptors);
}

// The real store, but the process dies between two of its changes, as when it is killed.
class KilledAfter : public varnock::platform::CredentialStore {
 public:
  KilledAfter(std::shared_ptr<varnock::platform::CredentialStore> inner, long changes)
      : inner_(std::move(inner)), left_(changes) {}
  varnock::Result<std::optional<std::string>, varnock::platform::CredentialError> read(
      const std::string& target, varnock::platform::CredentialDeadline deadline) override {
    return inner_->read(target, deadline);
  }
  varnock::Result<void, varnock::platform::CredentialError> write(const std::string& target,
                                                                 const std::string& user_name, std::string_view blob,
                                                                 varnock::platform::CredentialDeadline deadline) override {
    change();
    return inner_->write(target, user_name, blob, deadline);
  }
  varnock::Result<void, varnock::platform::CredentialError> remove(
      const std::string& target, varnock::platform::CredentialDeadline deadline) override {
    change();
    return inner_->remove(target, deadline);
  }
  std::chrono::milliseconds time_limit() const override { return inner_->time_limit(); }

 private:
  void change() {
    if (left_-- == 0) ::kill(::getpid(), SIGKILL);
  }
  std::shared_ptr<varnock::platform::CredentialStore> inner_;
  std::atomic<long> left_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::chrono::milliseconds limit = varnock::platform::kCredentialTimeLimit;
  std::optional<long> kill_after;
  long repeat = 0;
  for (bool option = true; option && args.size() >= 2;) {
    if (args[0] == "--limit-ms") limit = std::chrono::milliseconds(std::stol(args[1]));
    else if (args[0] == "--kill-after") kill_after = std::stol(args[1]);
    else if (args[0] == "--repeat") repeat = std::stol(args[1]);
    else option = false;
    if (option) args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return 2;
  auto store = std::make_shared<varnock::platform::linux_impl::SecretCredentialStore>(limit);
  if (kill_after) varnock::platform::set_credential_store(std::make_shared<KilledAfter>(store, *kill_after));
  else varnock::platform::set_credential_store(store);
  std::optional<std::string> value;
  for (const auto& op : args) {
    if (op == "set") value = std::string(std::istreambuf_iterator<char>(std::cin), {});
  }
  if (repeat > 0 && args.size() == 1) {
    for (long i = 0; i < repeat; ++i) std::cout << answer_digest(varnock::services::ostrel_session(args[0], value)) << "\n";
    return 0;
  }
  if (args.size() == 1) {
    auto answer = varnock::services::ostrel_session(args[0], value);
    std::cout << "service=" << (store->uses_secret_service() ? 1 : 0) << "\n" << answer_text(answer);
    return 0;
  }
  const bool service = store->uses_secret_service();  // the connection to the bus stands from here
  // So does the account database, which names the lock's home: the C library's name service may
  // keep its files or sockets open after the first look-up.
  (void)varnock::user_lock_folder();
  const std::string before = held();
  std::vector<std::string> lines(args.size());
  std::vector<std::thread> calls;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < args.size(); ++i) {
    calls.emplace_back([&, i] {
      auto answer = varnock::services::ostrel_session(args[i], value);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      lines[i] = args[i] + " " + std::to_string(ms.count()) + " " + answer_text(answer);
    });
  }
  for (auto& t : calls) t.join();
  const std::string after = held();
  std::cout << "service=" << (service ? 1 : 0) << "\n";
  for (const auto& line : lines) std::cout << line << "\n";
  std::cout << "left: before " << before << ", after " << after << "\n";
  return 0;
}
