#pragma once
// Every wait of the update cycle, the hand-off and the helper, in one place. The product keeps these
// values; in-process tests shorten them before they start the code that waits.
#include <chrono>

namespace varnock::updater {

struct UpdateDelays {
  std::chrono::milliseconds before_round{std::chrono::seconds(4)};
  std::chrono::milliseconds between_rounds{std::chrono::hours(1)};
  std::chrono::milliseconds sheet_ready_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds probe_interval{std::chrono::seconds(1)};
  std::chrono::milliseconds test_answer_delay{std::chrono::seconds(3)};
  std::chrono::milliseconds gate_limit{std::chrono::seconds(15)};
  std::chrono::milliseconds handoff_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds handoff_poll{std::chrono::milliseconds(50)};
  std::chrono::milliseconds parent_exit_limit{std::chrono::seconds(120)};
};

// The process-wide values; tests may assign shorter ones before any updater code runs.
UpdateDelays& update_delays();

}  // namespace varnock::updater
