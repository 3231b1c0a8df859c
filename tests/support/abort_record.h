// A record of the model's abort callback: while an AbortRecord lives it is the registered callback,
// and counts the calls for each item id; its destruction registers the default callback again.
// Aborts already on their way when it is destroyed still reach the record, which they share. Safe
// from any thread; one record at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane_protocol::testing {

class AbortRecord {
 public:
  AbortRecord();
  ~AbortRecord();
  AbortRecord(const AbortRecord&) = delete;
  AbortRecord& operator=(const AbortRecord&) = delete;

  // How many times the callback was called with `item_id`.
  int count(const std::string& item_id) const;

 private:
  struct Calls {
    mutable std::mutex mu;
    std::map<std::string, int> counts;
  };
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

}  // namespace quorvane_protocol::testing
