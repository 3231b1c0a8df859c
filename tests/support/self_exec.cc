/*
 * Runs this test program again as a child process limited to one test. It builds the child's
 * environment from the current one plus the caller's changes, starts the child with posix_spawn
 * with its stdout and stderr on one pipe, reads that pipe to its end, then reaps the child.
 */
#include "tests/support/self_exec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace quorvane_test {

bool ChildResult::exited_ok() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

ChildResult run_test_in_child(const std::string& test_name,
                              const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // A variable named in `env` is dropped here whatever its value, so an override and a removal
    // both start from its absence; an entry with no '=' is compared whole, since find gives npos
    // and substr then takes everything.
    if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // envp points into env_text's strings, so env_text must stay unchanged until posix_spawn has
  // run.
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test_name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::array<char*, 4> argv = {self.data(), filter.data(), disabled.data(), nullptr};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets read return 0 once the child exits; without it the loop
  // below would block for ever.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  ChildResult result;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.output.append(buf, n);
  close(fds[0]);
  // The pipe is drained before waitpid, so a child with much output cannot stall on a full pipe.
  while (waitpid(pid, &result.wait_status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace quorvane_test
