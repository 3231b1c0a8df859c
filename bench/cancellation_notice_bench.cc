// What telling the platform's cancellation from a response's bytes costs: the look that a call whose
// item is finished takes at every response it reads; and the check of its lengths that goes before
// every parse of a response. Small and 24 MiB responses, each a work item
// (no cancellation: the item's path alone is read) and a cancellation (the whole response is
// checked; its 24 MiB is text, which is checked for UTF-8, or image bytes, which are stepped over).
// The large ones lie in slices of 16 KiB, as gRPC hands a large message over.
//
//   cancellation_notice_bench
#include <chrono>
#include <cstdio>
#include <string>

#include "quorvane/api/runner.pb.h"
#include "quorvane_protocol/transport/cancellation_notice.h"
#include "tests/support/fake_platform.h"
#include "tests/support/wire_bytes.h"

namespace {

namespace api = quorvane::api;

// Nanoseconds per call of `look`, over enough calls to take about a quarter of a second; -1 when
// it returns false.
template <typename Look>
double ns_per_look(const Look& look) {
  using Clock = std::chrono::steady_clock;
  long looks = 0;
  const Clock::time_point start = Clock::now();
  Clock::duration spent{};
  do {
    for (int i = 0; i < 16; ++i) {
      if (!look()) {
        std::fprintf(stderr, "wrong verdict\n");
        return -1;
      }
    }
    looks += 16;
    spent = Clock::now() - start;
  } while (spent < std::chrono::milliseconds(250));
  return std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(looks);
}

void text_input(api::MultiRunnerItemResponse& response, std::size_t bytes) {
  response.mutable_runner_items(0)->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw(
      std::string(bytes, 'x'));
}

void image_input(api::MultiRunnerItemResponse& response, std::size_t bytes) {
  response.mutable_runner_items(0)->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_image()->set_base64(
      std::string(bytes, '\x9c'));
}

}  // namespace

int main() {
  constexpr std::size_t kLarge = std::size_t{24} << 20;
  struct Case {
    const char* name;
    api::MultiRunnerItemResponse response;
    bool cancels;
  };
  std::vector<Case> cases;
  cases.push_back({"small work item", quorvane::testing::work_item_response("item-0123456789abcdef", api::UNARY_UNARY), false});
  cases.push_back({"small cancellation", quorvane::testing::cancellation_response("item-0123456789abcdef"), true});
  cases.push_back({"24 MiB work item (text)", quorvane::testing::work_item_response("item-0123456789abcdef", api::UNARY_UNARY, 0), false});
  text_input(cases.back().response, kLarge);
  cases.push_back({"24 MiB cancellation (text)", quorvane::testing::cancellation_response("item-0123456789abcdef"), true});
  text_input(cases.back().response, kLarge);
  cases.push_back({"24 MiB cancellation (image)", quorvane::testing::cancellation_response("item-0123456789abcdef"), true});
  image_input(cases.back().response, kLarge);
  for (Case& c : cases) {
    const std::string bytes = c.response.SerializeAsString();
    grpc::ByteBuffer buffer = quorvane_test::wire::buffer(bytes, 16 << 10);
    const double look = ns_per_look(
        [&] { return quorvane_protocol::transport::cancelled_item(buffer).has_value() == c.cancels; });
    const double lengths = ns_per_look([&] { return quorvane_protocol::transport::lengths_fit(buffer); });
    std::printf("%-28s %9zu bytes  %12.0f ns per look  %12.0f ns per length check\n", c.name, bytes.size(), look,
                lengths);
  }
  return 0;
}
