// Set-up starts the self-updater in the user's local data folder and registers the return scheme in
// the user's XDG folders. No unit test may touch the folders of the user who runs it, nor start an
// update thread: this program runs without any of them.
#include <stdlib.h>

#include <initializer_list>

namespace {

const bool kNoUserFolders = [] {
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(name);
  ::setenv("HOME", "/nonexistent/varnock-unit-tests", 1);
  return true;
}();

}  // namespace
