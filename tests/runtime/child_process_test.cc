#include "quorvane_protocol/runtime/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvane_protocol/runtime/child_process_testing.h"
#include "quorvane_protocol/runtime/proc.h"
#include "tests/support/fake_ffprobe.h"
#include "tests/support/task_fixture.h"

extern char** environ;

namespace {

using namespace quorvane_protocol::runtime;
using quorvane_protocol::runtime::child_process_testing::is_launched_child;
using namespace std::chrono_literals;
using quorvane_test::FakeProgramDir;
using quorvane_test::process_alive;
using quorvane_test::wait_until;

std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }

SpawnOptions piped_output() {
  SpawnOptions options;
  options.stdin_mode = StdinMode::kDevNull;
  options.pipe_stderr = true;
  return options;
}

// Every case runs with pidfds and with the fallback for kernels that lack them.
class ChildProcessWaits : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { child_process_testing::set_pidfd_enabled(GetParam()); }
  void TearDown() override { child_process_testing::set_pidfd_enabled(true); }
};

INSTANTIATE_TEST_SUITE_P(PidfdOrNot, ChildProcessWaits, testing::Bool(),
                         [](const auto& info) { return info.param ? "pidfd" : "fallback"; });

TEST_P(ChildProcessWaits, ReturnCodesFollowPython) {
  const struct {
    const char* script;
    int returncode;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"kill -TERM $$", -SIGTERM},
      {"kill -KILL $$", -9},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(sh(c.script));
    EXPECT_EQ(child->wait(), c.returncode) << c.script;
    EXPECT_EQ(child->poll(), c.returncode) << c.script;
  }
}

TEST_P(ChildProcessWaits, SignalsRunningChildOnlyUntilReaped) {
  auto child = ChildProcess::spawn({"sleep", "30"});
  EXPECT_EQ(child->poll(), std::nullopt);
  EXPECT_EQ(child->wait_for(50ms), std::nullopt);
  EXPECT_TRUE(is_launched_child(child->pid()));

  child->terminate();
  EXPECT_EQ(child->wait_for(30s), -SIGTERM);
  EXPECT_FALSE(is_launched_child(child->pid()));
  // Reaped: later signals go nowhere and the code stays.
  child->kill();
  child->terminate();
  EXPECT_EQ(child->wait(), -SIGTERM);
}

TEST_P(ChildProcessWaits, HangingChildKilledAtTimeLimitKeepsItsOutput) {
  // The child marks a file once both lines are in the pipes, so a slow start on a loaded machine
  // cannot make the time-limited read come back before there is anything to keep.
  const std::filesystem::path marker =
      std::filesystem::temp_directory_path() / ("child_marker_" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  auto child = ChildProcess::spawn(
      sh("echo partial; echo warn >&2; : > '" + marker.string() + "'; exec sleep 30"), piped_output());
  for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
  try {
    child->communicate(100ms);
    FAIL() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Command 'sh' timed out after 0.1 seconds");
  }
  child->kill();
  const ChildOutput output = child->communicate();
  EXPECT_EQ(output.stdout_data, "partial\n");
  EXPECT_EQ(output.stderr_data, "warn\n");
  EXPECT_EQ(output.returncode, -9);
}

TEST_P(ChildProcessWaits, ConcurrentWaitersAndKillAgree) {
  auto child = ChildProcess::spawn({"sleep", "30"});
  std::atomic<int> by_wait{1}, by_wait_for{1};
  std::thread waiter([&] { by_wait = child->wait(); });
  std::thread timed_waiter([&] { by_wait_for = child->wait_for(60s).value_or(1); });
  std::thread poller([&] {
    while (!child->poll()) child->terminate();  // races the kill below
  });
  child->kill();
  waiter.join();
  timed_waiter.join();
  poller.join();
  const int code = child->wait();
  EXPECT_TRUE(code == -9 || code == -SIGTERM) << code;
  EXPECT_EQ(by_wait, code);
  EXPECT_EQ(by_wait_for, code);
}

// A handle kept after its child ended gives back every descriptor on release: the pipes, the
// capture's pipe and thread, and the pidfd, also while other threads still wait on it (the last
// of them closes it). What was captured and the return code stay. Repeated, so that the release
// meets waiters at every point of their wait.
TEST_P(ChildProcessWaits, ReleaseGivesBackEveryDescriptorOfAnEndedChild) {
  const auto open_fds = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  };
  const std::size_t before = open_fds();
  for (int round = 0; round < 20; ++round) {
    SpawnOptions options;
    options.stdin_mode = StdinMode::kPipe;
    options.new_process_group = true;
    options.capture_stderr = StderrCapture{};
    auto child = ChildProcess::spawn(sh("echo last words >&2; sleep 0.0" + std::to_string(round % 5)), options);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { EXPECT_EQ(child->wait(), 0); });
    while (!child->poll()) std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
    child->release();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(child->stdin_fd(), -1);
    EXPECT_EQ(child->stdout_fd(), -1);
    EXPECT_EQ(child->stderr_tail(), std::vector<std::string>{"last words"});
    EXPECT_EQ(child->poll(), 0);
    child->kill();  // a reaped child: nothing happens
    EXPECT_EQ(open_fds(), before) << "round " << round;
    child.reset();
    EXPECT_EQ(open_fds(), before) << "round " << round;
  }
}

// A child that leads its own group takes its group along: a kill reaches the wrapper's child, and
// what it leaves running when it ends is killed, so nothing holds its pipes. Without a group, a
// process left holding the pipes is not waited for beyond a short grace.
TEST_P(ChildProcessWaits, GroupLeaderTakesItsGroupAlongAndLeftoverPipesAreNotWaitedFor) {
  FakeProgramDir scratch;
  const std::string grandchild_file = scratch.dir() + "/grandchild";
  SpawnOptions group = piped_output();
  group.new_process_group = true;
  {
    auto child = ChildProcess::spawn(sh("sleep 3600 & echo $! > " + grandchild_file + "; wait"), group);
    ASSERT_TRUE(wait_until([&] { return scratch.read_pid("grandchild") != 0; }));
    child->kill();
    EXPECT_EQ(child->communicate(60s).returncode, -9);
    EXPECT_TRUE(wait_until([&] { return !process_alive(scratch.read_pid("grandchild")); }));
  }
  for (const bool in_group : {true, false}) {
    SCOPED_TRACE(in_group ? "own group" : "no group");
    std::filesystem::remove(grandchild_file);
    SpawnOptions options = piped_output();
    options.new_process_group = in_group;
    // The sleep holds both pipes for an hour after the script has ended.
    auto child = ChildProcess::spawn(
        sh("sleep 3600 & echo $! > " + grandchild_file + "; echo out; echo err >&2"), options);
    const ChildOutput output = child->communicate(60s);
    EXPECT_EQ(output.stdout_data, "out\n");
    EXPECT_EQ(output.stderr_data, "err\n");
    EXPECT_EQ(output.returncode, 0);
    const pid_t grandchild = scratch.read_pid("grandchild");
    if (in_group) {
      EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild); }));
    } else {
      EXPECT_TRUE(process_alive(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

// A reader of the stdout pipe is not held by what the child leaves holding it: once the child has
// ended, the pipe's end comes at once (its group was killed with it) or after the short grace (a
// process that left the group), and the child's status is there to be read.
TEST_P(ChildProcessWaits, ReadingStdoutEndsSoonAfterTheChildEnds) {
  FakeProgramDir scratch;
  const std::string grandchild_file = scratch.dir() + "/grandchild";
  const struct {
    const char* name;
    std::string leftover;
  } cases[] = {
      {"child in the group", "sleep 3600 & echo $! > " + grandchild_file},
      {"child that left the group",
       "setsid sh -c 'echo $$ > " + grandchild_file + "; exec sleep 3600' & while [ ! -s " + grandchild_file +
           " ]; do sleep 0.01; done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(grandchild_file);
    SpawnOptions options = piped_output();
    options.new_process_group = true;
    auto child = ChildProcess::spawn(sh("printf frames; " + c.leftover + "; exit 3"), options);
    std::string read;
    char buffer[64];
    const auto start = std::chrono::steady_clock::now();
    while (const size_t n = child->read_stdout(buffer, sizeof buffer)) read.append(buffer, n);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(read, "frames");
    EXPECT_EQ(child->poll(), 3);
    const pid_t grandchild = scratch.read_pid("grandchild");
    ASSERT_NE(grandchild, 0);
    if (std::string(c.name) == "child in the group") {
      EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild); }));
    } else {
      EXPECT_TRUE(process_alive(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST_P(ChildProcessWaits, TerminateWithinEndsEvenAChildThatIgnoresSigterm) {
  FakeProgramDir scratch;
  const struct {
    const char* script;
    int returncode;
  } cases[] = {
      {":", -SIGTERM},
      {"trap '' TERM", -9},  // the ignored signal is inherited across exec
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove(scratch.dir() + "/ready");
    SpawnOptions options;
    options.new_process_group = true;
    auto child = ChildProcess::spawn(sh(std::string(c.script) + "; : > " + scratch.dir() + "/ready; exec sleep 3600"), options);
    ASSERT_TRUE(wait_until([&] { return scratch.exists("ready"); }));
    // Nothing comes on the pipe while the child runs.
    EXPECT_FALSE(child->discard_stdout(20ms));
    EXPECT_NE(child->stdout_fd(), -1);
    EXPECT_EQ(child->terminate_within(100ms), c.returncode);
    EXPECT_EQ(child->stdout_fd(), -1);
  }
}

TEST(ChildProcess, CapturedStderrKeepsItsTailAndNeverStallsTheChild) {
  std::mutex mu;
  std::vector<std::string> seen;
  SpawnOptions options;
  options.stdin_mode = StdinMode::kDevNull;
  options.capture_stderr = StderrCapture{[&](std::string_view line) {
                                           std::lock_guard lock(mu);
                                           seen.emplace_back(line);
                                         },
                                         3, {}};
  // Far more than a pipe holds, then a line longer than the cut, a line ended by CR (progress
  // lines), and a last line without its end.
  auto child = ChildProcess::spawn(
      sh("i=0; while [ $i -lt 20000 ]; do echo \"line $i of a chatty child\" >&2; i=$((i+1)); done; "
         "head -c 5000 /dev/zero | tr '\\0' x >&2; printf '\\nprogress\\rlast' >&2; echo out"),
      options);
  EXPECT_EQ(child->stderr_fd(), -1);
  const ChildOutput output = child->communicate(120s);
  EXPECT_EQ(output.returncode, 0);
  EXPECT_EQ(output.stdout_data, "out\n");
  EXPECT_EQ(output.stderr_data, "");
  EXPECT_EQ(child->stderr_tail(60s),
            (std::vector<std::string>{std::string(kMaxCapturedLineBytes, 'x'), "progress", "last"}));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 20003u);
  EXPECT_EQ(seen[0], "line 0 of a chatty child");
  EXPECT_EQ(seen[19999], "line 19999 of a chatty child");
}

// Descriptor 3 of the child is a further output, captured as standard error is, and nothing above
// it is passed on; the variables asked for replace this process's own of that name, the rest of the
// environment goes on.
TEST(ChildProcess, CapturesDescriptor3AndSetsTheVariablesAskedFor) {
  ::setenv("QUORVANE_TEST_KEPT", "kept", 1);
  ::setenv("QUORVANE_TEST_REPLACED", "parent", 1);
  SpawnOptions options;
  options.capture_fd3 = StderrCapture{{}, 5, {}};
  options.environment = {"QUORVANE_TEST_REPLACED=child", "QUORVANE_TEST_ADDED=added"};
  auto child = ChildProcess::spawn(
      sh("echo \"$QUORVANE_TEST_KEPT $QUORVANE_TEST_REPLACED $QUORVANE_TEST_ADDED\"; env | grep -c ^QUORVANE_TEST_REPLACED=; "
         "echo report >&3; ls /proc/self/fd | sort -n | tail -1"),
      options);
  const ChildOutput output = child->communicate(60s);
  ::unsetenv("QUORVANE_TEST_KEPT");
  ::unsetenv("QUORVANE_TEST_REPLACED");
  EXPECT_EQ(output.returncode, 0);
  // ls opens the listed directory itself, at 4 at most when 0-3 are open.
  EXPECT_EQ(output.stdout_data, "kept child added\n1\n4\n");
  EXPECT_EQ(child->fd3_tail(60s), std::vector<std::string>{"report"});
}

// A line is redacted whole before it is cut: a secret longer than what is kept of a line is still
// found, and no part of it is shown. A line too long to be held whole is not shown at all.
TEST(ChildProcess, CapturedStderrIsRedactedWholeBeforeItIsCut) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::size_t> redacted_sizes;
  SpawnOptions options;
  options.capture_stderr = StderrCapture{};
  options.capture_stderr->on_line = [&](std::string_view line) {
    std::lock_guard lock(mu);
    seen.emplace_back(line);
  };
  options.capture_stderr->redact = [&](std::string_view line) {
    {
      std::lock_guard lock(mu);
      redacted_sizes.push_back(line.size());
    }
    // Hides every run of "S", as a redactor that knows the secret would.
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != 'S') {
        out += line[i];
      } else if (i == 0 || line[i - 1] != 'S') {
        out += "***";
      }
    }
    return out;
  };
  const std::string secret_line = "token=" + std::string(3000, 'S') + " end";
  auto child = ChildProcess::spawn(
      sh("printf '%s\\n%s\\n' '" + secret_line + "' " + std::string(3000, 'y') + " >&2; head -c " +
         std::to_string(kMaxRedactedLineBytes + 10) + " /dev/zero | tr '\\0' x >&2; printf '\\nlast' >&2"),
      options);
  EXPECT_EQ(child->communicate(120s).returncode, 0);
  const std::vector<std::string> expected = {"token=*** end", std::string(kMaxCapturedLineBytes, 'y'),
                                             std::string(kOverlongLineNotice), "last"};
  EXPECT_EQ(child->stderr_tail(60s), expected);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(redacted_sizes, (std::vector<std::size_t>{secret_line.size(), 3000, 4}));
}

// A line longer than the cut is cut at a character boundary, with or without redaction: for every
// length of a character and every place the cut can fall in it, what is kept is the prefix and as
// many whole characters as fit.
TEST(ChildProcess, CapturedLineIsCutAtACharacterBoundary) {
  const std::vector<std::string> characters = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const bool redacted : {false, true}) {
    for (const std::string& character : characters) {
      for (std::size_t offset = 0; offset < character.size(); ++offset) {
        SCOPED_TRACE((redacted ? "redacted, " : "") + std::to_string(character.size()) + "-byte characters after " +
                     std::to_string(offset) + " bytes");
        const std::string prefix(offset, 'a');
        std::string line = prefix;
        while (line.size() < kMaxCapturedLineBytes + 100) line += character;
        std::string expected = prefix;
        while (expected.size() + character.size() <= kMaxCapturedLineBytes) expected += character;

        std::vector<std::string> seen;
        SpawnOptions options;
        options.capture_stderr = StderrCapture{};
        options.capture_stderr->on_line = [&](std::string_view shown) { seen.emplace_back(shown); };
        if (redacted) options.capture_stderr->redact = [](std::string_view whole) { return std::string(whole); };
        auto child = ChildProcess::spawn({"sh", "-c", "printf '%s\\n' \"$1\" >&2", "sh", line}, options);
        EXPECT_EQ(child->communicate(120s).returncode, 0);
        EXPECT_EQ(child->stderr_tail(60s), std::vector<std::string>{expected});
        EXPECT_EQ(seen, std::vector<std::string>{expected});
      }
    }
  }
}

TEST(ChildProcess, CancellerKillsTheGroupAndRefusesLaterSpawns) {
  FakeProgramDir scratch;
  auto canceller = std::make_shared<ChildCanceller>();
  SpawnOptions options = piped_output();
  options.new_process_group = true;
  options.canceller = canceller;
  auto child = ChildProcess::spawn(sh("sleep 3600 & echo $! > " + scratch.dir() + "/grandchild; wait"), options);
  std::thread canceller_thread([&] {
    if (wait_until([&] { return scratch.read_pid("grandchild") != 0; })) canceller->cancel();
  });
  const ChildOutput output = child->communicate();  // no limit: only the cancel ends it
  canceller_thread.join();
  EXPECT_EQ(output.returncode, -9);
  EXPECT_TRUE(canceller->cancelled());
  EXPECT_TRUE(wait_until([&] { return !process_alive(scratch.read_pid("grandchild")); }));

  EXPECT_THROW(ChildProcess::spawn(sh(": > " + scratch.dir() + "/started"), options), CancelledError);
  canceller->cancel();  // again: nothing left to kill
  child.reset();
  EXPECT_FALSE(scratch.exists("started"));
}

TEST(ChildProcess, ReadsLargeOutputsOfBothPipesWithoutDeadlock) {
  // Standard error fills first: a reader that drained stdout before stderr would hang here.
  auto child = ChildProcess::spawn(
      sh("head -c 1000000 /dev/zero >&2; head -c 3000000 /dev/zero; echo end >&2"), piped_output());
  const ChildOutput output = child->communicate(120s);
  EXPECT_EQ(output.returncode, 0);
  EXPECT_EQ(output.stdout_data.size(), 3000000u);
  EXPECT_EQ(output.stderr_data.size(), 1000004u);
  EXPECT_EQ(output.stderr_data.substr(1000000), "end\n");
}

TEST(ChildProcess, StdinModes) {
  SpawnOptions piped;
  piped.stdin_mode = StdinMode::kPipe;
  auto cat = ChildProcess::spawn({"cat"}, piped);
  ASSERT_EQ(::write(cat->stdin_fd(), "hello", 5), 5);
  EXPECT_EQ(cat->communicate(60s).stdout_data, "hello");  // closing stdin ends cat

  SpawnOptions null_input;
  null_input.stdin_mode = StdinMode::kDevNull;
  auto empty = ChildProcess::spawn({"cat"}, null_input);
  const ChildOutput output = empty->communicate(60s);
  EXPECT_EQ(output.stdout_data, "");
  EXPECT_EQ(output.returncode, 0);

  // Unless asked otherwise a child reads /dev/null, never the terminal this process may have.
  auto by_default = ChildProcess::spawn({"sh", "-c", "readlink /proc/$$/fd/0"});
  EXPECT_EQ(by_default->communicate(60s).stdout_data, "/dev/null\n");
}

TEST(ChildProcess, PassesNoDescriptorOnAndMarksItsOwnCloseOnExec) {
  // A descriptor some other code opened without close-on-exec, and another child's open pipes.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  SpawnOptions all_pipes = piped_output();
  all_pipes.stdin_mode = StdinMode::kPipe;
  auto other = ChildProcess::spawn({"sleep", "30"}, all_pipes);
  for (int fd : {other->stdin_fd(), other->stdout_fd(), other->stderr_fd()}) {
    ASSERT_GE(fd, 3);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }

  auto lister = ChildProcess::spawn(sh("ls /proc/$$/fd"), piped_output());
  const ChildOutput output = lister->communicate(60s);
  EXPECT_EQ(output.stdout_data, "0\n1\n2\n");
  EXPECT_EQ(output.returncode, 0);
  ::close(stray);
}

TEST(ChildProcess, FindsProgramsThroughPath) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("child-process-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream script(dir / "ls");
    script << "#!/bin/sh\necho first-on-path \"$@\"\n";
  }
  std::filesystem::permissions(dir / "ls", std::filesystem::perms::owner_all);
  { std::ofstream(dir / "not-executable") << "#!/bin/sh\n"; }

  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  auto child = ChildProcess::spawn({"ls", "-i", "a b"});
  const ChildOutput output = child->communicate(60s);
  EXPECT_EQ(output.stdout_data, "first-on-path -i a b\n");

  const struct {
    const char* program;
    int error_number;
    const char* text;
  } failures[] = {
      {"no-such-program-here", ENOENT,
       "[Errno 2] No such file or directory: 'no-such-program-here'"},
      {"not-executable", EACCES, "[Errno 13] Permission denied: 'not-executable'"},
  };
  for (const auto& f : failures) {
    try {
      ChildProcess::spawn({f.program});
      ADD_FAILURE() << f.program << " started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.error_number(), f.error_number);
      EXPECT_STREQ(e.what(), f.text);
    }
  }
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(dir);

  EXPECT_THROW(ChildProcess::spawn({}), ValueError);
  EXPECT_THROW(ChildProcess::spawn({std::string("a\0b", 3)}), ValueError);
}

TEST(ChildProcess, ReaperLeavesLaunchedChildrenToTheirOwner) {
  auto launched = ChildProcess::spawn(sh("exit 7"));
  pid_t foreign = -1;
  char* argv[] = {const_cast<char*>("true"), nullptr};
  ASSERT_EQ(::posix_spawnp(&foreign, "true", nullptr, nullptr, argv, environ), 0);

  std::vector<pid_t> reaped;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (reaped.empty() && std::chrono::steady_clock::now() < deadline) {
    for (pid_t pid : reap_unlaunched_children()) reaped.push_back(pid);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(reaped, std::vector<pid_t>{foreign});
  // Give the launched child every chance to have ended, then reap again: it must stay untouched.
  siginfo_t info{};
  while (::waitid(P_PID, launched->pid(), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  EXPECT_TRUE(reap_unlaunched_children().empty());
  EXPECT_TRUE(is_launched_child(launched->pid()));
  EXPECT_EQ(launched->wait(), 7);
  EXPECT_FALSE(is_launched_child(launched->pid()));
}

TEST(ChildProcess, ReaperRunningAlongsideSpawnsNeverStealsAStatus) {
  std::atomic<bool> done{false};
  std::thread reaper([&] {
    while (!done) reap_unlaunched_children();
  });
  for (int i = 0; i < 40; ++i) {
    auto child = ChildProcess::spawn(sh("exit 3"));
    ASSERT_EQ(child->wait(), 3) << "status lost for child " << i;
  }
  done = true;
  reaper.join();
}

TEST(ChildProcess, ChildReapedElsewhereCountsAsEndedAndIsNotSignalled) {
  auto child = ChildProcess::spawn(sh("exit 5"));
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());  // code outside the launcher
  EXPECT_EQ(child->poll(), 0);
  EXPECT_NO_THROW(child->kill());
  EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(is_launched_child(child->pid()));
}

TEST(ChildProcess, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn({"sleep", "30"}, piped_output());
    pid = child->pid();
  }
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(is_launched_child(pid));
}

TEST(ChildProcess, DiscardStdoutReadsToEndOfStream) {
  auto child = ChildProcess::spawn(sh("head -c 500000 /dev/zero"));
  child->discard_stdout();
  EXPECT_EQ(child->stdout_fd(), -1);
  EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, ForkedProcessStartsWithAnEmptyRegistryAndCanLaunch) {
  auto parent_child = ChildProcess::spawn({"sleep", "30"});
  std::atomic<bool> done{false};
  std::thread spawner([&] {
    while (!done) ChildProcess::spawn(sh("exit 0"))->wait();  // holds the registry lock often
  });
  const pid_t forked = ::fork();
  if (forked == 0) {
    const bool inherited = is_launched_child(parent_child->pid());
    const int code = ChildProcess::spawn(sh("exit 4"))->wait();
    ::_exit(!inherited && code == 4 ? 0 : 1);
  }
  done = true;
  spawner.join();
  int status = 0;
  ASSERT_EQ(::waitpid(forked, &status, 0), forked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(is_launched_child(parent_child->pid()));
}

// The stat line is read from its last ')': a command name that holds blanks and parentheses, even
// one that looks like the fields after it, shifts nothing.
TEST(ProcStat, FieldsAreReadWhateverTheCommandName) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("proc_stat_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path program = dir / "a) Z 1 (b";
  std::filesystem::remove(program);
  std::filesystem::create_symlink("/bin/sleep", program);
  auto child = ChildProcess::spawn({program.string(), "30"});
  std::filesystem::remove_all(dir);

  const std::optional<ProcStat> self = read_proc_stat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, ::getppid());
  const std::optional<ProcStat> stat = read_proc_stat(child->pid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pid, child->pid());
  EXPECT_EQ(stat->ppid, ::getpid());
  EXPECT_NE(stat->state, 'Z');
  EXPECT_GE(stat->start_time, self->start_time);

  bool listed = false;
  for (const ProcStat& entry : list_processes()) {
    if (entry.pid == child->pid()) {
      listed = true;
      EXPECT_EQ(entry.ppid, ::getpid());
      EXPECT_EQ(entry.start_time, stat->start_time);
    }
  }
  EXPECT_TRUE(listed);

  child->kill();
  EXPECT_EQ(child->wait(), -SIGKILL);
  EXPECT_FALSE(read_proc_stat(child->pid())) << "a reaped child has no stat line";
}

}  // namespace
