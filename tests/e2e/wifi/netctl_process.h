#pragma once
// varnock-netctl as a child process with its three standard streams on pipes.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnock::testing {

class NetctlProcess {
 public:
  explicit NetctlProcess(std::vector<std::string> args);
  ~NetctlProcess();

  // Sends one harness line and answers the reply line, or none on time-out.
  std::optional<nlohmann::json> request(const std::string& route, const nlohmann::json& body,
                                        std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The next standard-error line, or none on time-out.
  std::optional<std::string> error_line(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Closes standard input and answers the exit status (-1 on time-out or a signal).
  int finish(std::chrono::milliseconds wait = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  static std::optional<std::string> read_line(int fd, std::string& pending, std::chrono::milliseconds wait);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_pending_, err_pending_;
};

// Runs a command with /bin/sh and answers its standard output.
std::string run_capture(const std::string& command);

}  // namespace varnock::testing
