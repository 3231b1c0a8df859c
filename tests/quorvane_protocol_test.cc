#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "quorvane_protocol/quorvane_protocol.h"

namespace {

// The entry alone reaches every name a model author's program uses, in namespace quorvane_protocol.
TEST(PackageEntryTest, GivesTheRunnerItsRecordsAndTheThreeItemOperations) {
  static_assert(std::is_abstract_v<quorvane_protocol::BaseRunner>);
  static_assert(std::is_class_v<quorvane_protocol::RunnerConfig>);
  static_assert(std::is_class_v<quorvane_protocol::RunnerItem> && std::is_class_v<quorvane_protocol::RunnerItemOutput> &&
                std::is_class_v<quorvane_protocol::Status>);
  static_assert(std::is_base_of_v<std::exception, quorvane_protocol::UserError>);
  EXPECT_EQ(quorvane_protocol::get_item_id(), std::nullopt);
  quorvane_protocol::register_item_abort_callback([](const std::string&) {});
  quorvane_protocol::shutdown_abort_executor();
}

}  // namespace
