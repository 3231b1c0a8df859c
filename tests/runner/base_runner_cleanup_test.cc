// Process-tree cleanup. The tests that install signal handlers or change the process group run in
// a child process of their own (the DISABLED_ tests, started by the test next to them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runner/process_tree.h"
#include "quorvane_protocol/runtime/child_process.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/runtime/signals.h"
#include "quorvane_protocol/runner/base_runner_testing.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "tests/support/fake_runner.h"
#include "tests/support/self_exec.h"

extern char** environ;

namespace quorvane_protocol {
namespace {

using quorvane::LogCapture;
using quorvane::LogLevel;
using testing::FakeRunner;
using testing::FakeTask;
using testing::test_config;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = std::chrono::seconds(10);

runner::RunnerConfig cleanup_config() {
  runner::RunnerConfig config = test_config();
  config.settings->QUORVANE_ENABLE_PROCESS_CLEANUP = true;
  return config;
}

// Starts `argv` with posix_spawn (not through the library's launcher), its output to /dev/null
// unless `stdout_fd` is given.
pid_t spawn(std::vector<std::string> argv, int stdout_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn failed");
  return pid;
}

// A shell child that starts a grandchild and waits; returns {child, grandchild}.
std::pair<pid_t, pid_t> spawn_child_and_grandchild() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t child = spawn({"sh", "-c", "sleep 60 >/dev/null & echo $!; exec >&-; wait"}, fds[1]);
  close(fds[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    text.append(buf, n);
    if (text.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  return {child, static_cast<pid_t>(std::stol(text))};
}

// True when `pid` has ended (gone, or a zombie waiting to be collected).
bool has_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool wait_ended(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

pid_t group_of(pid_t pid) { return getpgid(pid); }

void expect_child_passed(const std::string& test_name) {
  auto result = quorvane_test::run_test_in_child("CleanupChildTest." + test_name);
  EXPECT_TRUE(result.exited_ok()) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 1 test")) << result.output;
}

TEST(CleanupTest, SwitchedOffItOnlyLogsThatFact) {
  runtime::set_signal_handler(SIGTERM, {});
  auto runner_on_main = std::make_shared<FakeRunner>(test_config());
  LogCapture capture;
  runner::BaseRunnerTesting::run_init_process(*runner_on_main);
  EXPECT_THAT(capture.messages(), ::testing::ElementsAre("process cleanup not enabled"));
  // SIGTERM still reaches the constructor's handler: stop.
  auto handler = runtime::get_signal_handler(SIGTERM);
  ASSERT_TRUE(handler);
  handler(SIGTERM);
  EXPECT_TRUE(runner::RunnerContext(*runner_on_main).is_stop().load());
  runtime::set_signal_handler(SIGTERM, {});
}

TEST(CleanupTest, DescendantsAreListedAndAReusedPidIsNeverKilled) {
  auto [child, grandchild] = spawn_child_and_grandchild();
  auto listed = runner::list_descendants(getpid());
  runner::ProcessEntry child_entry, grandchild_entry;
  for (const auto& e : listed) {
    if (e.pid == child) child_entry = e;
    if (e.pid == grandchild) grandchild_entry = e;
  }
  ASSERT_EQ(child_entry.pid, child);
  ASSERT_EQ(grandchild_entry.pid, grandchild);

  // An entry whose start time no longer matches names another process: it is left alone.
  runner::ProcessEntry stale = grandchild_entry;
  stale.start_time += 1;
  EXPECT_EQ(runner::kill_process(stale), ESRCH);
  EXPECT_FALSE(has_ended(grandchild));

  // The shell first: killed after its grandchild, it could end on its own (its wait returns)
  // before the signal arrives.
  EXPECT_EQ(runner::kill_process(child_entry), 0);
  EXPECT_EQ(runner::kill_process(grandchild_entry), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(wait_ended(grandchild));
}

TEST(CleanupTest, SigtermKillsChildAndGrandchildBeforeStopping) {
  expect_child_passed("DISABLED_SigtermKillsChildAndGrandchildBeforeStopping");
}

TEST(CleanupTest, SigtermWithoutAnEarlierHandlerExitsWithZeroWithoutExitHooks) {
  auto result = quorvane_test::run_test_in_child(
      "CleanupChildTest.DISABLED_SigtermWithoutAnEarlierHandlerExits");
  ASSERT_TRUE(WIFEXITED(result.wait_status)) << result.output;
  EXPECT_EQ(WEXITSTATUS(result.wait_status), 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("waiting for SIGTERM"));
  EXPECT_THAT(result.output, Not(HasSubstr("exit hook ran")));
  EXPECT_THAT(result.output, Not(HasSubstr("Stopping runner...")));
}

TEST(CleanupTest, ChildOfTheLibraryLauncherKeepsItsExitStatus) {
  expect_child_passed("DISABLED_ChildOfTheLauncherKeepsItsExitStatus");
}

TEST(CleanupTest, OffTheMainThreadTheGroupIsSetUpWithoutHandlers) {
  expect_child_passed("DISABLED_OffTheMainThreadTheGroupIsSetUpWithoutHandlers");
}

// --- run in child processes ------------------------------------------------------------------

TEST(CleanupChildTest, DISABLED_SigtermKillsChildAndGrandchildBeforeStopping) {
  auto runner = std::make_shared<FakeRunner>(cleanup_config());
  auto [child, grandchild] = spawn_child_and_grandchild();
  auto task = std::make_shared<FakeTask>("task-t-1", true);
  std::atomic<bool> checked{false};
  task->on_stop = [&, child = child, grandchild = grandchild](bool) {
    // stop runs after the cleanup handler has sent SIGKILL to both (nothing else would end them;
    // the kill itself takes effect a moment later).
    EXPECT_TRUE(wait_ended(child));
    EXPECT_TRUE(wait_ended(grandchild));
    checked.store(true);
  };
  {
    std::lock_guard lock(runner::RunnerContext(*runner).tasks_lock());
    runner::RunnerContext(*runner).tasks().insert_or_assign("t", task);
  }
  LogCapture capture(LogLevel::kInfo);
  runner->long_poll_loop = [](FakeRunner& r) {
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(r.wait_for_stop());
  };
  runner->start();
  // start returns once is_stop is set; stop itself goes on to the tasks on the signal thread.
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!checked.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(checked.load());
  EXPECT_TRUE(capture.contains("Stopping runner..."));
  EXPECT_TRUE(capture.contains("Set to SIGTERM when parent dies."));
  // The child was collected by the SIGCHLD reaper.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_TRUE(wait_ended(grandchild));
}

TEST(CleanupChildTest, DISABLED_SigtermWithoutAnEarlierHandlerExits) {
  auto runner = std::make_shared<FakeRunner>(cleanup_config());
  runtime::set_signal_handler(SIGTERM, {});
  runtime::register_exit_hook([] { std::fprintf(stderr, "exit hook ran\n"); });
  runner->long_poll_loop = [](FakeRunner&) {
    std::fprintf(stderr, "waiting for SIGTERM\n");
    std::fflush(stderr);
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(kWait);
  };
  runner->start();
  std::_Exit(5);  // not reached: the handler ends the process
}

TEST(CleanupChildTest, DISABLED_ChildOfTheLauncherKeepsItsExitStatus) {
  auto runner = std::make_shared<FakeRunner>(cleanup_config());
  runner->long_poll_loop = [](FakeRunner&) {};
  runner->start();
  auto launched = runtime::ChildProcess::spawn({"sh", "-c", "exit 7"}, {.pipe_stdout = false});
  pid_t stranger = spawn({"true"});
  // The stranger is collected by the reaper; the launched child is left to its owner.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (kill(stranger, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), -1);
  EXPECT_EQ(launched->wait(), 7);
}

TEST(CleanupChildTest, DISABLED_OffTheMainThreadTheGroupIsSetUpWithoutHandlers) {
  // A child that has not executed another program can change its group; one that has cannot.
  pid_t forked = fork();
  if (forked == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(forked, 0);
  auto runner = std::make_shared<FakeRunner>(cleanup_config());
  runtime::set_signal_handler(SIGTERM, {});
  ASSERT_NE(getpid(), getpgrp()) << "the test child should start in its parent's group";
  auto [shell, grandchild] = spawn_child_and_grandchild();
  const pid_t old_group = getpgrp();

  LogCapture capture;
  std::thread([&] { runner::BaseRunnerTesting::run_init_process(*runner); }).join();
  EXPECT_TRUE(capture.contains("Created process group."));
  EXPECT_TRUE(capture.contains("Not in main thread, skipping signal handlers for process cleanup."));
  EXPECT_FALSE(runtime::get_signal_handler(SIGTERM));
  EXPECT_FALSE(runtime::get_signal_handler(SIGCHLD));
  EXPECT_EQ(getpgrp(), getpid());
  EXPECT_EQ(group_of(forked), getpid());
  EXPECT_EQ(group_of(shell), old_group);
  EXPECT_EQ(group_of(grandchild), old_group);
  EXPECT_EQ(capture.count("Failed to move child process"), 1u);
  EXPECT_TRUE(capture.contains("Failed to move child process " + std::to_string(shell) +
                               " into process group " + std::to_string(getpid()) +
                               ": [Errno 13] Permission denied"));

  capture.clear();
  runner::BaseRunnerTesting::run_init_process(*runner);
  EXPECT_TRUE(capture.contains("Already process group leader."));

  for (pid_t pid : {forked, shell, grandchild}) kill(pid, SIGKILL);
  waitpid(forked, nullptr, 0);
  waitpid(shell, nullptr, 0);
}

}  // namespace
}  // namespace quorvane_protocol
