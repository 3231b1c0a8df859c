// Runs one test of the current test program in a fresh child process, for behaviour that happens
// once per process (settings read on first use, process-wide flags that never reset).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace quorvane_test {

struct ChildResult {
  int wait_status = 0;  // as waitpid reports it
  std::string output;   // stdout and stderr together
  bool exited_ok() const;
};

// Runs /proc/self/exe with only `test_name` selected (disabled tests included, so a child-only test
// is named DISABLED_...), with the current environment changed by `env` (nullopt removes a
// variable). Blocks until the child ends.
ChildResult run_test_in_child(const std::string& test_name,
                              const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace quorvane_test
