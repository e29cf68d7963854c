// The shell with a test receiver in the updater's place: it opens one update round with a fixed nonce
// and prints each answer the navigation hook hands over, one line each, on standard output.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/setup.h"
#include "app/shell.h"
#include "base/thread.h"
#include "platform/linux/install.h"
#include "updater/update_answer.h"

int main(int argc, char** argv) {
  using namespace varnock::updater;
  varnock::platform::linux_impl::install_linux_platform();
  // The receiver stands in for the updater thread, which would open a round of its own.
  varnock::app::updater_started_flag().store(true);
  auto [sender, receiver] = make_answer_channel();
  UpdateAnswerSlot::instance().open("0123456789abcdef0123456789abcdef", std::move(sender));
  auto shared = std::make_shared<AnswerReceiver>(std::move(receiver));
  varnock::spawn_detached("answer-receiver", [shared] {
    auto& r = *shared;
    while (true) {
      auto got = r.receive();
      if (got.status != AnswerReceiver::Status::Answer) return;
      static const char* kNames[] = {"ready", "install", "later", "gate"};
      std::printf("answer %s %s\n", kNames[static_cast<int>(got.answer->kind)],
                  got.answer->reason ? got.answer->reason->c_str() : "-");
      std::fflush(stdout);
    }
  });
  int status = varnock::app::shell_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
