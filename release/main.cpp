// varnock-release: the maintainer's command that makes the signing key, releases a version into a
// site folder, refreshes the site's catalog and checks a site.
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "release/baseline.h"
#include "release/publish.h"

namespace {

using namespace varnock::release;

constexpr const char* kUsage =
    "usage:\n"
    "  varnock-release keygen  --key FILE [--passphrase-fd N]\n"
    "  varnock-release release --version X.Y.Z --key FILE --functions-host HOST --downloads-host HOST --site DIR\n"
    "      [--jump-to X.Y.Z] [--public-key B64] [--sequence N] [--notes TEXT] [--valid-days 1..7]\n"
    "      [--issued-at UNIX_SECONDS] [--source DIR] [--build-dir DIR] [--passphrase-fd N] [--restore-from-records]\n"
    "  varnock-release refresh --key FILE --functions-host HOST --site DIR [--valid-days 1..7]\n"
    "      [--issued-at UNIX_SECONDS] [--passphrase-fd N]\n"
    "  varnock-release check   --site DIR --public-key B64 --functions-host HOST --downloads-host HOST\n"
    "The passphrase is asked on the terminal, or read from descriptor N up to the first line feed.\n";

int usage(const std::string& why) {
  std::cerr << "varnock-release: " << why << "\n" << kUsage;
  return 2;
}

struct Options {
  std::map<std::string, std::string> values;
  std::optional<std::string> get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// "--name value" pairs, each name at most once and among `allowed`; the error names the fault.
std::optional<std::string> parse_options(int argc, char** argv, const std::set<std::string>& allowed, Options& out) {
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!allowed.contains(name)) return std::string("unknown option ") + name;
    if (i + 1 >= argc) return name + " needs a value";
    if (!out.values.emplace(name, argv[i + 1]).second) return name + " is given twice";
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A descriptor the passphrase is read from; kept from the programs this command starts.
std::optional<int> passphrase_fd(const Options& o, std::string& why) {
  auto text = o.get("--passphrase-fd");
  if (!text) return -1;
  auto n = number(*text);
  if (!n || *n > 1024 || ::fcntl(static_cast<int>(*n), F_GETFD) < 0) {
    why = "--passphrase-fd does not name an open descriptor";
    return std::nullopt;
  }
  ::fcntl(static_cast<int>(*n), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(*n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no subcommand");
  const std::string command = argv[1];
  Options o;
  std::string why;
  auto require = [&](std::initializer_list<const char*> names) -> bool {
    for (const char* name : names) {
      if (!o.get(name)) {
        why = std::string(name) + " is required";
        return false;
      }
    }
    return true;
  };
  auto optional_number = [&](const char* name, std::optional<std::uint64_t>& out) -> bool {
    auto text = o.get(name);
    if (!text) return true;
    out = number(*text);
    if (!out) why = std::string(name) + " is not a whole number";
    return out.has_value();
  };

  if (command == "keygen") {
    if (auto bad = parse_options(argc, argv, {"--key", "--passphrase-fd"}, o)) return usage(*bad);
    if (!require({"--key"})) return usage(why);
    auto fd = passphrase_fd(o, why);
    if (!fd) return usage(why);
    return run_keygen({*o.get("--key"), *fd}, std::cout, std::cerr);
  }
  if (command == "release") {
    // The one option without a value.
    bool restore_from_records = false;
    std::vector<char*> args(argv, argv + argc);
    if (auto at = std::find(args.begin() + 2, args.end(), std::string_view("--restore-from-records")); at != args.end()) {
      restore_from_records = true;
      args.erase(at);
      argc = static_cast<int>(args.size());
      argv = args.data();
    }
    if (auto bad = parse_options(argc, argv,
                                 {"--version", "--jump-to", "--key", "--functions-host", "--downloads-host", "--site", "--public-key",
                                  "--sequence", "--notes", "--valid-days", "--issued-at", "--source",
                                  "--build-dir", "--passphrase-fd"},
                                 o)) {
      return usage(*bad);
    }
    if (!require({"--version", "--key", "--functions-host", "--downloads-host", "--site"})) return usage(why);
    ReleaseRequest r;
    r.version = *o.get("--version");
    r.jump_to = o.get("--jump-to");
    r.key_file = *o.get("--key");
    r.functions_host = *o.get("--functions-host");
    r.downloads_host = *o.get("--downloads-host");
    r.site = *o.get("--site");
    r.public_key = o.get("--public-key");
    r.notes = o.get("--notes").value_or("");
    std::optional<std::uint64_t> days;
    if (!optional_number("--sequence", r.sequence) || !optional_number("--issued-at", r.issued_at) ||
        !optional_number("--valid-days", days)) {
      return usage(why);
    }
    if (days) r.valid_days = *days > 1000 ? 1000 : static_cast<unsigned>(*days);
    r.source = o.get("--source").value_or(VARNOCK_RELEASE_SOURCE_DIR);
    r.build_dir = o.get("--build-dir").value_or((r.source / "build" / "varnock-release").string());
    auto fd = passphrase_fd(o, why);
    if (!fd) return usage(why);
    r.passphrase_fd = *fd;
    r.restore_from_records = restore_from_records;
    return run_release(r, keeping_to_baseline(build_release_program), std::cout, std::cerr);
  }
  if (command == "refresh") {
    if (auto bad = parse_options(argc, argv,
                                 {"--key", "--functions-host", "--site", "--valid-days", "--issued-at", "--passphrase-fd"}, o)) {
      return usage(*bad);
    }
    if (!require({"--key", "--functions-host", "--site"})) return usage(why);
    RefreshRequest r;
    r.key_file = *o.get("--key");
    r.functions_host = *o.get("--functions-host");
    r.site = *o.get("--site");
    std::optional<std::uint64_t> days;
    if (!optional_number("--issued-at", r.issued_at) || !optional_number("--valid-days", days)) return usage(why);
    if (days) r.valid_days = *days > 1000 ? 1000 : static_cast<unsigned>(*days);
    auto fd = passphrase_fd(o, why);
    if (!fd) return usage(why);
    r.passphrase_fd = *fd;
    return run_refresh(r, std::cout, std::cerr);
  }
  if (command == "check") {
    if (auto bad = parse_options(argc, argv, {"--site", "--public-key", "--functions-host", "--downloads-host"}, o)) {
      return usage(*bad);
    }
    if (!require({"--site", "--public-key", "--functions-host", "--downloads-host"})) return usage(why);
    return run_check({*o.get("--site"), *o.get("--public-key"), *o.get("--functions-host"), *o.get("--downloads-host"), {}},
                     std::cout, std::cerr);
  }
  return usage(std::string("unknown subcommand ") + command);
}
