#include "tests/support/signal_delivery.h"

#include <signal.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "quorvane_protocol/runtime/signals.h"

namespace quorvane_protocol::testing {

bool deliver_signal_and_wait(int signum, std::chrono::milliseconds limit) {
  runtime::SignalHandler handler = runtime::get_signal_handler(signum);
  if (!handler) return false;
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> ended_future = ended->get_future();
  runtime::set_signal_handler(signum, [handler, ended](int number) {
    // Told however the handler ends: its error is the dispatcher's to report.
    struct Ended {
      std::shared_ptr<std::promise<void>> promise;
      ~Ended() {
        try {
          promise->set_value();
        } catch (const std::future_error&) {
          // The signal came twice; the first end was told already.
        }
      }
    } on_end{ended};
    handler(number);
  });
  ::kill(::getpid(), signum);
  const bool handled = ended_future.wait_for(limit) == std::future_status::ready;
  runtime::set_signal_handler(signum, std::move(handler));
  return handled;
}

}  // namespace quorvane_protocol::testing
