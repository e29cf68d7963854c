// One call of the secure session store in a process of its own, against the real credential store:
//   varnock_session_probe get | clear | set   (set reads the value from standard input)
// Prints "service=<0|1>" and then "ok null", "ok <text>" or "error <text>" on standard output.
#include <iostream>
#include <iterator>
#include <string>

#include "platform/linux/secret_credential_store.h"
#include "services/secure_storage.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = std::make_shared<varnock::platform::linux_impl::SecretCredentialStore>();
  varnock::platform::set_credential_store(store);
  const std::string op = argv[1];
  std::optional<std::string> value;
  if (op == "set") value = std::string(std::istreambuf_iterator<char>(std::cin), {});
  auto answer = varnock::services::ostrel_session(op, value);
  std::cout << "service=" << (store->uses_secret_service() ? 1 : 0) << "\n";
  if (!answer) {
    std::cout << "error " << answer.error();
  } else if (!answer->has_value()) {
    std::cout << "ok null";
  } else {
    std::cout << "ok " << **answer;
  }
  return 0;
}
