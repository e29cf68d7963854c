#pragma once
// Registers a URL scheme for the current user so that the system starts this program for its
// addresses, with the address as one whole argument.
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace varnock::platform {

class SchemeRegistrar {
 public:
  virtual ~SchemeRegistrar() = default;
  // Full path of the running program; a failure when the system cannot say.
  virtual Result<std::string> executable_path() = 0;
  // Why `executable` may not be registered at all, as one line naming it; none when it may. Nothing
  // is written for a refused program.
  virtual std::optional<std::string> program_refusal(const std::string& executable) {
    (void)executable;
    return std::nullopt;
  }
  // Removes what an earlier start registered for `executable` under `scheme`, and nothing that
  // names another program (an installed copy's registration stays). True when something was
  // removed; the failure text is as register_scheme's.
  virtual Result<bool> withdraw_scheme(const std::string& scheme, const std::string& executable) {
    (void)scheme;
    (void)executable;
    return false;
  }
  // Makes the registration's writes in their fixed order and stops at the first that fails; the
  // failure text is that write's key (the file or registry key it writes), followed by ": " and the
  // reason where the system gives one, for the error line.
  virtual Status register_scheme(const std::string& scheme, const std::string& display_name,
                                 const std::string& executable) = 0;
};

// Null when none is installed.
std::shared_ptr<SchemeRegistrar> scheme_registrar();
void set_scheme_registrar(std::shared_ptr<SchemeRegistrar> registrar);

}  // namespace varnock::platform
