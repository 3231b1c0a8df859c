#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "quorvane_protocol/quorvane_protocol.h"

namespace {

TEST(PackageEntryTest, ExportsTheRunnerAndTheThreeItemOperationsInOrder) {
  EXPECT_THAT(quorvane_protocol::kPublicNames,
              ::testing::ElementsAre("BaseRunner", "get_item_id", "register_item_abort_callback",
                                     "shutdown_abort_executor"));
  // Each name is reachable through the entry alone.
  static_assert(std::is_abstract_v<quorvane_protocol::runner::BaseRunner>);
  EXPECT_EQ(quorvane_protocol::cancellation::get_item_id(), std::nullopt);
  quorvane_protocol::cancellation::register_item_abort_callback([](const std::string&) {});
  quorvane_protocol::cancellation::shutdown_abort_executor();
}

}  // namespace
