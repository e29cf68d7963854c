#pragma once
// The return scheme for the current user on a freedesktop system: a desktop entry that handles
// "x-scheme-handler/<scheme>" in the user's applications folder, then that entry as the scheme's
// default in the user's mimeapps.list, read as GLib reads it (CRLF line ends, blanks, a repeated
// group). Each file is written only when it lacks what belongs there; a file made new is 0600, a
// folder 0700, and a link (even one whose target is still missing) stays a link.
#include <filesystem>
#include <optional>

#include "base/path_trust.h"
#include "platform/scheme_registrar.h"

namespace varnock::platform::linux_impl {

class XdgSchemeRegistrar : public SchemeRegistrar {
 public:
  // Empty folders: the XDG data and configuration homes of the environment.
  XdgSchemeRegistrar(std::filesystem::path data_home = {}, std::filesystem::path config_home = {});
  Result<std::string> executable_path() override;
  Status register_scheme(const std::string& scheme, const std::string& display_name,
                         const std::string& executable) override;
  // Removes the desktop entry when its Exec runs `executable`, then the entry as the scheme's
  // default in mimeapps.list.
  Result<bool> withdraw_scheme(const std::string& scheme, const std::string& executable) override;
  // Refuses a program that another account could change, replace or re-create, or that sits below
  // such a folder, a sticky one such as /tmp included (see `StickyFolders`).
  std::optional<std::string> program_refusal(const std::string& executable) override;
  static std::optional<std::string> program_refusal(const std::string& executable, const PathTrust& trust);

  static std::string desktop_file_name(const std::string& scheme);
  // `current` (a mimeapps.list text, possibly empty) with the scheme's default set to `desktop_file`.
  static std::string with_default_handler(const std::string& current, const std::string& mime_type,
                                          const std::string& desktop_file);
  // `current` without `desktop_file` among the scheme's default applications (a key left with none
  // goes); every other line stays as it was.
  static std::string without_default_handler(const std::string& current, const std::string& mime_type,
                                             const std::string& desktop_file);
  // True when `current` names `desktop_file` first for `mime_type` among the default applications.
  static bool is_default_handler(const std::string& current, const std::string& mime_type,
                                 const std::string& desktop_file);

 private:
  std::filesystem::path data_home_, config_home_;
};

}  // namespace varnock::platform::linux_impl
