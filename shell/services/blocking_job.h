#pragma once
// Blocking work of a page command runs as a job on a thread of its own, which the command awaits;
// a job that cannot start or ends abnormally is reported as a failure, never as an answer.
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "base/thread.h"

namespace varnock::services {

template <typename Fn, typename R = std::invoke_result_t<Fn&>>
Result<R, std::string> run_blocking_job(Fn&& fn) {
  std::optional<R> answer;
  std::string failure = "the job ended without an answer";
  auto thread = spawn_joinable("varnock-blocking", [&] {
    try {
      answer.emplace(fn());
    } catch (const std::exception& e) {
      failure = std::string("the job ended abnormally: ") + e.what();
    } catch (...) {
      failure = "the job ended abnormally";
    }
  });
  if (!thread) return fail(std::string("the job could not be started"));
  thread->join();
  if (!answer) return fail(std::move(failure));
  return std::move(*answer);
}

}  // namespace varnock::services
