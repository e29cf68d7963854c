#pragma once
// The credential store seam: small secret blobs of the current user, one per target name. The store
// keeps the home platform's limit of 2,560 bytes per blob so the layout above it stays portable.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnock::platform {

inline constexpr std::size_t kMaxCredentialBlobBytes = 2560;

// Error codes in the home platform's numbering, so error texts read the same everywhere.
inline constexpr std::uint32_t kCredentialInvalidParameter = 87;  // e.g. a blob over the limit
inline constexpr std::uint32_t kCredentialTimedOut = 1460;         // no answer by the call's deadline
inline constexpr std::uint32_t kCredentialNoStore = 1312;          // no store serves this log-on session
inline constexpr std::uint32_t kCredentialClosing = 1115;          // the application is closing

// A store may ask the user (a keyring to unlock or to create) and so wait on a person. The limit
// leaves time to notice the question and type a password; past it the call gives up and the
// question is withdrawn.
inline constexpr std::chrono::seconds kCredentialTimeLimit{120};

using CredentialDeadline = std::chrono::steady_clock::time_point;

struct CredentialError {
  std::uint32_t code = 0;
};

// Every call answers by its deadline: one that could not finish by then answers kCredentialTimedOut,
// and whether it took effect is unknown. Calls may run at the same time; none waits for another.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The blob stored under `target`, or none when there is no such credential.
  virtual Result<std::optional<std::string>, CredentialError> read(const std::string& target,
                                                                   CredentialDeadline deadline) = 0;
  // Creates or replaces the credential; a blob of 0 or more than kMaxCredentialBlobBytes is refused
  // with kCredentialInvalidParameter.
  virtual Result<void, CredentialError> write(const std::string& target, const std::string& user_name,
                                              std::string_view blob, CredentialDeadline deadline) = 0;
  // Removes the credential; a missing one counts as removed.
  virtual Result<void, CredentialError> remove(const std::string& target, CredentialDeadline deadline) = 0;
  // Which keyring the calls reach, so that every process of the user reaching it takes the same
  // lock (a keyring serves one session bus, whatever environment each process started with); none
  // for a store that no other process reaches. Fails as a read would when no store answers.
  virtual Result<std::optional<std::string>, CredentialError> keyring(CredentialDeadline) {
    return std::optional<std::string>{};
  }
  // How long one use of the store (a whole read or write of a session) may take.
  virtual std::chrono::milliseconds time_limit() const { return kCredentialTimeLimit; }
  // The application is closing: every call still waiting (on a question to the user, say) is
  // withdrawn and answers kCredentialClosing, the question is taken off the screen before this
  // returns, and every later call answers kCredentialClosing at once.
  virtual void close() {}
};

// The process-wide store (installed once at start, or by a test). Never null after installation.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace varnock::platform
