/*
 * Keeps a process-wide list of instance names in use, hands out the first free variant of a
 * requested name, registers it with the platform DNS-SD publisher and withdraws it again.
 * advertise_lan_service reserves a name before it asks the publisher and gives the name back on
 * each failure path, so a name stays listed while a DnsSdRegistration owns it. Destroying that
 * object first withdraws the live registration, waiting at most kWithdrawWait, and then releases
 * the name. Every read and write of the list in this code holds its mutex.
 */
#include "local_network/dnssd_advertisement.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/thread.h"

namespace varnock::local_network {
namespace {

// Reserved names in reservation order; the mutex guards the vector.
struct NameList {
  std::mutex lock;
  std::vector<std::string> names;
};

// A function-local static is built once, on first call, without a race, and every caller in the
// process shares it.
NameList& name_list() {
  static NameList list;
  return list;
}

// Describe and Timeout failures get fixed texts. Register, Status and any other kind fall through
// to the prefix plus the numeric code, so code 5 reads as the prefix followed by "5".
std::string failure_text(const platform::DnsSdFailure& f) {
  using Kind = platform::DnsSdFailure::Kind;
  switch (f.kind) {
    case Kind::Describe:
      return std::string(kTextCannotDescribe);
    case Kind::Timeout:
      return std::string(kTextNoAnswer);
    case Kind::Register:
    case Kind::Status:
      break;
  }
  return std::string(kTextDnsSdErrorPrefix) + std::to_string(f.code);
}

// DNS-SD compares names without regard to ASCII letter case: "Spring Open" and "SPRING OPEN" are one
// name to the daemon, and to the devices browsing for it.
bool same_dns_name(std::string_view a, std::string_view b) {
  // The four-iterator std::equal answers false when the lengths differ. Only A to Z are folded, so
  // the bytes of non-ASCII characters must match exactly.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// For k = 1 the candidate is the name itself, cut to 63 bytes. From k = 2 on, room is left for the
// suffix so the suffix is never cut: " (2)" takes 4 bytes and the name keeps at most 59.
std::string candidate(const std::string& name, unsigned k) {
  if (k == 1) return std::string(cut_utf8_bytes(name, kMaxInstanceNameBytes));
  const std::string suffix = " (" + std::to_string(k) + ")";
  return std::string(cut_utf8_bytes(name, kMaxInstanceNameBytes - suffix.size())) + suffix;
}

}  // namespace

// Reading text[max_bytes] is in range because the text is longer than max_bytes. For example, "ab"
// followed by a two-byte é and "c", cut to 3 bytes: text[3] is é's continuation byte, so end steps
// back to 2, and the result is "ab".
std::string_view cut_utf8_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The lock is held across the check and the insert, so two threads asking for one name get
// different names. Each k gives a different suffix and the list is finite, so some k is always
// free.
std::string reserve_service_name(const std::string& name) {
  auto& list = name_list();
  std::lock_guard<std::mutex> hold(list.lock);
  for (unsigned k = 1;; ++k) {
    std::string c = candidate(name, k);
    if (std::none_of(list.names.begin(), list.names.end(), [&](const std::string& n) { return same_dns_name(n, c); })) {
      list.names.push_back(c);
      return c;
    }
  }
}

// Compares byte for byte, so the caller passes back the exact string that reserve_service_name
// returned. Every copy of it is removed.
void release_service_name(const std::string& name) {
  auto& list = name_list();
  std::lock_guard<std::mutex> hold(list.lock);
  list.names.erase(std::remove(list.names.begin(), list.names.end(), name), list.names.end());
}

// Returns a copy taken under the lock, so the caller can read it while other threads reserve or
// release names.
std::vector<std::string> advertised_names() {
  auto& list = name_list();
  std::lock_guard<std::mutex> hold(list.lock);
  return list.names;
}

DnsSdRegistration::DnsSdRegistration(std::string instance_name,
                                     std::unique_ptr<platform::DnsSdRegistration> live)
    : instance_name_(std::move(instance_name)), live_(std::move(live)) {}

// The name is released only after the withdrawal has finished or its wait has run out.
DnsSdRegistration::~DnsSdRegistration() {
  withdraw_within(std::move(live_), kWithdrawWait);
  release_service_name(instance_name_);
}

void withdraw_within(std::unique_ptr<platform::DnsSdRegistration> live, std::chrono::milliseconds limit) {
  if (!live) return;
  // The daemon is asked on a thread of its own: one that stopped answering keeps that thread, not
  // the caller, past the limit.
  struct Withdrawal {
    std::unique_ptr<platform::DnsSdRegistration> live;
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared ownership lets the detached thread outlive this call. After a timeout it still holds w,
  // and it can reset the registration and notify without touching freed memory.
  auto w = std::make_shared<Withdrawal>();
  w->live = std::move(live);
  const bool started = spawn_detached("varnock-dnssd-withdraw", [w] {
    // The reset runs outside the lock. A slow withdrawal holding the mutex would stop the caller's
    // wait_for from reacquiring it when the limit passes.
    w->live.reset();
    std::lock_guard<std::mutex> hold(w->lock);
    w->done = true;
    w->cv.notify_all();
  });
  if (!started) {
    w->live.reset();  // no thread to spare: withdrawn here, however long the daemon takes
    return;
  }
  std::unique_lock<std::mutex> hold(w->lock);
  // The predicate covers spurious wakeups and a notify that came before the wait. On timeout the
  // call simply returns and leaves the thread running.
  w->cv.wait_for(hold, limit, [&] { return w->done; });
}

Result<std::unique_ptr<DnsSdRegistration>> advertise_lan_service(const std::string& name,
                                                                 std::string_view service_type,
                                                                 std::uint16_t port,
                                                                 std::chrono::milliseconds wait) {
  // The name is reserved before the publisher is asked, so a concurrent call cannot pick the same
  // name.
  const std::string base = reserve_service_name(name);
  auto publisher = platform::dnssd_publisher();
  if (!publisher) {
    release_service_name(base);
    return fail(std::string(kTextCannotDescribe));
  }
  auto live = publisher->register_service(base, std::string(service_type), port, wait, kWithdrawWait);
  if (!live) {
    release_service_name(base);
    return fail(failure_text(live.error()));
  }
  return std::make_unique<DnsSdRegistration>(base, std::move(*live));
}

// Running the destructor withdraws, then releases the name. An empty pointer does nothing.
void drop_dns_sd_registration(std::unique_ptr<DnsSdRegistration> registration) { registration.reset(); }

}  // namespace varnock::local_network
