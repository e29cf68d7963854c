// The table generator refuses build settings that could break out of the policy or the page's
// runtime configuration.
#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the built generator with the given arguments, with stderr sent to /dev/null. It returns the
// exit code, or -1 when the process cannot be started or does not exit normally.
int run_generator(const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(VARNOCK_BINARY_DIR) + "/tools/page_table_gen/varnock_page_table_gen"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The argv entries point into `all`, which must not grow after this loop.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PageTableGenerator, BackendOriginMustBeABareOrigin) {
  // Names that include the process id keep concurrent test runs from sharing files.
  const fs::path out = fs::temp_directory_path() / ("page_table_gen_test_" + std::to_string(getpid()) + ".cpp");
  const fs::path page_dir = fs::temp_directory_path() / ("page_table_gen_page_" + std::to_string(getpid()));
  fs::create_directories(page_dir);
  std::ofstream(page_dir / "index.html") << "<!doctype html><title>t</title>";
  const std::string page = page_dir.string();
  const std::string icon = std::string(VARNOCK_SOURCE_DIR) + "/shell/config/icons/32x32.png";
  // Accepted origins are a scheme, a host (an IPv6 literal included) and an optional port. Refused
  // ones include a path or trailing slash, text that would end a policy directive or a quoted
  // script string, a non-http scheme, an empty host, and an empty value.
  const std::pair<const char*, bool> cases[] = {
      {"https://abc.backend.example", true},
      {"http://127.0.0.1:47810", true},
      {"http://[::1]:8080", true},
      {"https://abc.backend.example/", false},
      {"https://abc.backend.example/storage", false},
      {"https://x.example; script-src *", false},
      {"https://x.example'+alert(1)+'", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& [origin, accepted] : cases) {
    SCOPED_TRACE(origin);
    // The output is removed before each run, so its existence reflects this run alone: a refused
    // origin must leave no file.
    fs::remove(out);
    int code = run_generator({"--page-dir", page, "--output", out.string(), "--icon", icon, "--define",
                              std::string("VARNOCK_BACKEND_ORIGIN=") + origin});
    EXPECT_EQ(code == 0, accepted);
    EXPECT_EQ(fs::exists(out), accepted);
  }
  // A publishable key holding a quote and a semicolon is refused even when the origin is valid.
  EXPECT_NE(run_generator({"--page-dir", page, "--output", out.string(), "--icon", icon, "--define",
                           "VARNOCK_BACKEND_ORIGIN=https://a.example", "--define",
                           "VARNOCK_BACKEND_PUBLISHABLE_KEY=key'; alert(1); '"}),
            0);
  const fs::path empty = fs::temp_directory_path() / ("page_table_gen_empty_" + std::to_string(getpid()));
  fs::create_directories(empty);
  // A page folder without index.html must also be refused.
  EXPECT_NE(run_generator({"--page-dir", empty.string(), "--output", out.string(), "--icon", icon, "--define",
                           "VARNOCK_BACKEND_ORIGIN=https://a.example"}),
            0);  // a page without its document
  fs::remove(out);
  fs::remove_all(empty);
  fs::remove_all(page_dir);
}

}  // namespace
