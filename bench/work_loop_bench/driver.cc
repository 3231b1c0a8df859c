// The driver: starts the server, then for every round, case and client a client process of its
// own, and prints the figures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/work_loop_bench/bench.h"

namespace work_loop_bench {
namespace {

enum class Client { kRunner, kCallback, kSync };
constexpr Client kClients[] = {Client::kRunner, Client::kCallback, Client::kSync};

const char* role_name(Client client) {
  switch (client) {
    case Client::kRunner: return "runner";
    case Client::kCallback: return "callback";
    case Client::kSync: return "sync";
  }
  return "?";
}

const char* display_name(Client client) {
  switch (client) {
    case Client::kRunner: return "runner";
    case Client::kCallback: return "bare callback";
    case Client::kSync: return "bare sync";
  }
  return "?";
}

struct Case {
  std::string key;    // as named in --cases
  std::string title;  // as printed
  int polls = 1;
  int inputs = 1;
  long input_bytes = 0;
  int batch = 0;
  long output_bytes = 0;
  long items = 1000;
  long warmup_items = 100;
};

struct Run {
  ClientResult result;
  std::string report;  // the server's record of the run
};

// --- processes ------------------------------------------------------------------------------------

std::string self_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) fail("cannot find this program's path");
  return path.string();
}

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Starts `args` with the given stdin and stdout (-1: /dev/null) and stderr appended to
// `stderr_path`. Returns the child's pid.
pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd, const std::string& stderr_path) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (null_fd < 0 || err_fd < 0) fail("cannot open /dev/null or " + stderr_path);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    ::dup2(err_fd, 2);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(null_fd);
  ::close(err_fd);
  return pid;
}

// Waits for `pid` to end, at most `timeout_seconds`; kills it after that. Returns its wait status,
// or -1 when it had to be killed.
int wait_child(pid_t pid, double timeout_seconds) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (fd >= 0) ::close(fd);
  return status;
}

std::string tail_of(const std::string& path, size_t bytes) {
  std::string text = read_file(path).value_or("");
  if (text.size() > bytes) text = "..." + text.substr(text.size() - bytes);
  return text;
}

class Server {
 public:
  Server(const std::string& self, const std::string& log_path, bool malloc_default) : log_path_(log_path) {
    int to_server[2];
    int from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) fail("pipe failed");
    std::vector<std::string> args{self, "--role=server"};
    if (malloc_default) args.push_back("--malloc-default");
    pid_ = spawn(args, to_server[0], from_server[1], log_path);
    ::close(to_server[0]);
    ::close(from_server[1]);
    to_ = ::fdopen(to_server[1], "w");
    from_ = ::fdopen(from_server[0], "r");
    std::string line = read_line();
    if (line.rfind("port ", 0) != 0) fail("the server did not start: " + tail_of(log_path_, 2000));
    port_ = std::stoi(line.substr(5));
  }

  int port() const { return port_; }

  std::string command(const std::string& line) {
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    return read_line();
  }

  void quit() {
    std::fprintf(to_, "quit\n");
    std::fflush(to_);
    std::fclose(to_);
    wait_child(pid_, 10);
    std::fclose(from_);
  }

 private:
  std::string read_line() {
    char buffer[8192];
    if (!std::fgets(buffer, sizeof buffer, from_)) fail("the server went away: " + tail_of(log_path_, 2000));
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  std::string log_path_;
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// --- figures --------------------------------------------------------------------------------------

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

Spread spread(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  return s;
}

std::string format_spread(const Spread& s, const char* format) {
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, s.median);
  std::snprintf(b, sizeof b, format, s.min);
  std::snprintf(c, sizeof c, format, s.max);
  return std::string(a) + " [" + b + " .. " + c + "]";
}

double wall_us(const ClientResult& r) { return r.wall_seconds * 1e6 / r.items; }
double rate(const ClientResult& r) { return r.items / r.wall_seconds; }
double cpu_us(const ClientResult& r) { return (r.user_seconds + r.system_seconds) * 1e6 / r.items; }
double faults(const ClientResult& r) { return static_cast<double>(r.page_faults) / r.items; }
double switches(const ClientResult& r) {
  return static_cast<double>(r.voluntary_switches + r.involuntary_switches) / r.items;
}

// The value of `key=` in a server report.
std::string report_field(const std::string& report, const std::string& key) {
  const std::string needle = key + "=";
  size_t pos = report.find(needle);
  if (pos == std::string::npos) return "";
  pos += needle.size();
  return report.substr(pos, report.find(' ', pos) - pos);
}

std::string load_average() {
  std::string text = read_file("/proc/loadavg").value_or("?");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string cpu_model() {
  std::istringstream in(read_file("/proc/cpuinfo").value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "?";
}

std::vector<Case> make_cases(const Flags& flags) {
  const long items = flag_long(flags, "items", 1000);
  const long warmup = flag_long(flags, "warmup-items", 100);
  std::vector<Case> cases;
  for (const std::string& key : split_words([&] {
         std::string list = flag(flags, "cases", "1,2,4,8,big,batch");
         std::replace(list.begin(), list.end(), ',', ' ');
         return list;
       }())) {
    Case c;
    c.key = key;
    c.items = items;
    c.warmup_items = warmup;
    if (key == "big") {
      c.output_bytes = flag_long(flags, "big-bytes", 16L << 20);
      c.items = flag_long(flags, "big-items", 30);
      c.warmup_items = std::min<long>(warmup, 3);
      c.title = "1 poll, output of " + std::to_string(c.output_bytes >> 20) + " MiB";
    } else if (key == "batch") {
      c.batch = static_cast<int>(flag_long(flags, "batch-size", 16));
      c.inputs = static_cast<int>(flag_long(flags, "batch-inputs", c.batch + 8));
      c.input_bytes = flag_long(flags, "batch-input-bytes", 16384);
      c.items = flag_long(flags, "batch-items", std::max<long>(items / 5, 10));
      c.title = "1 poll, " + std::to_string(c.inputs) + " inputs of " + std::to_string(c.input_bytes >> 10) +
                " KiB, batch size " + std::to_string(c.batch);
    } else {
      c.polls = std::atoi(key.c_str());
      if (c.polls < 1) fail("unknown case '" + key + "' (poll counts, big, batch)");
      c.title = std::to_string(c.polls) + (c.polls == 1 ? " poll" : " polls");
    }
    if (c.items < 10) fail("a case needs at least 10 items");
    cases.push_back(c);
  }
  return cases;
}

}  // namespace

int run_driver(int argc, char** argv, const Flags& flags) {
  const int rounds = static_cast<int>(flag_long(flags, "rounds", 5));
  const double warmup_seconds = flag_double(flags, "warmup-seconds", 0.25);
  const double timeout = flag_double(flags, "timeout", 300);
  const std::vector<std::string> prefix = split_words(flag(flags, "client-prefix", ""));
  const std::vector<Case> cases = make_cases(flags);
  std::vector<Client> clients;
  for (const std::string& name : split_words([&] {
         std::string list = flag(flags, "clients", "runner,callback,sync");
         std::replace(list.begin(), list.end(), ',', ' ');
         return list;
       }())) {
    bool known = false;
    for (Client c : kClients) {
      if (name == role_name(c)) {
        clients.push_back(c);
        known = true;
      }
    }
    if (!known) fail("unknown client '" + name + "' (runner, callback, sync)");
  }
  const bool has_runner = std::find(clients.begin(), clients.end(), Client::kRunner) != clients.end();
  const std::string self = self_path();

  char dir_template[] = "/tmp/work_loop_bench.XXXXXX";
  if (!::mkdtemp(dir_template)) fail("mkdtemp failed");
  const std::string dir = dir_template;
  std::string captured_from = flag(flags, "captured", "");
  if (!has_runner && captured_from.empty()) {
    fail("without the runner the bare clients need --captured=DIR (messages of an earlier run, see --keep)");
  }

  std::string command_line;
  for (int i = 0; i < argc; ++i) command_line += (i ? " " : "") + std::string(argv[i]);
  std::printf("command: %s\n", command_line.c_str());
  std::printf("machine: %u CPUs (%s); load average at start: %s\n", std::thread::hardware_concurrency(),
              cpu_model().c_str(), load_average().c_str());
  std::printf("rounds: %d; each client in a process of its own, the server in another; per round the cases\n"
              "and, within a case, the clients take turns (the order rotates by round); window opens after\n"
              "%.2f s and the case's warm-up items, figures over the window only; allocator: %s\n\n",
              rounds, warmup_seconds,
              flag(flags, "malloc-default", "") == "1"
                  ? "glibc defaults"
                  : "glibc, one arena, freed large buffers kept (every process but the driver)");
  std::fflush(stdout);

  Server server(self, dir + "/server.log", flag(flags, "malloc-default", "") == "1");
  const std::string address = "127.0.0.1:" + std::to_string(server.port());

  // results[case][client][round]
  std::vector<std::vector<std::vector<std::optional<Run>>>> results(
      cases.size(), std::vector<std::vector<std::optional<Run>>>(3, std::vector<std::optional<Run>>(rounds)));
  std::vector<std::string> runner_reports(cases.size());
  std::vector<std::string> mismatches;
  std::vector<bool> captured(cases.size(), false);

  for (int round = 0; round < rounds; ++round) {
    for (size_t ci = 0; ci < cases.size(); ++ci) {
      const Case& c = cases[ci];
      const std::string case_dir = captured_from.empty() ? dir + "/" + c.key : captured_from + "/" + c.key;
      std::filesystem::create_directories(case_dir);
      server.command("item " + std::to_string(c.inputs) + " " + std::to_string(c.input_bytes));
      // The runner goes first in the first round: the bare clients send what the server captured
      // from it.
      std::vector<Client> order = clients;
      std::rotate(order.begin(), order.begin() + (round % order.size()), order.end());
      if (round == 0 && has_runner) {
        order.erase(std::find(order.begin(), order.end(), Client::kRunner));
        order.insert(order.begin(), Client::kRunner);
      }
      for (Client client : order) {
        server.command("reset");
        const std::string result_path = dir + "/result";
        std::filesystem::remove(result_path);
        std::vector<std::string> args = prefix;
        args.insert(args.end(),
                    {self, std::string("--role=") + role_name(client), "--address=" + address,
                     "--polls=" + std::to_string(c.polls), "--items=" + std::to_string(c.items),
                     "--warmup-items=" + std::to_string(c.warmup_items),
                     "--warmup-seconds=" + std::to_string(warmup_seconds), "--batch=" + std::to_string(c.batch),
                     "--output-bytes=" + std::to_string(c.output_bytes), "--dir=" + case_dir,
                     "--result=" + result_path});
        if (flag(flags, "malloc-default", "") == "1") args.push_back("--malloc-default");
        const std::string log_path = dir + "/" + c.key + "-" + role_name(client) + ".log";
        const pid_t pid = spawn(args, -1, -1, log_path);
        const int status = wait_child(pid, timeout);
        std::optional<ClientResult> result = read_result(result_path);
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !result) {
          fail(std::string(display_name(client)) + " failed in case '" + c.key + "' (" +
               (status == -1 ? "timed out" : "exit status " + std::to_string(status)) + "): " +
               tail_of(log_path, 3000));
        }
        Run run{*result, server.command("report")};
        if (client == Client::kRunner) {
          if (!captured[ci] && captured_from.empty()) {
            if (server.command("dump " + case_dir) != "ok") fail("the server captured no runner messages");
            captured[ci] = true;
          }
          if (runner_reports[ci].empty()) runner_reports[ci] = run.report;
        } else if (!runner_reports[ci].empty()) {
          for (const char* key :
               {"start_bytes", "output_bytes", "start_hash", "output_hash", "deadline_s", "metadata"}) {
            if (report_field(run.report, key) != report_field(runner_reports[ci], key)) {
              mismatches.push_back(c.key + " round " + std::to_string(round + 1) + " " + display_name(client) + ": " +
                                   key + " " + report_field(run.report, key) + " vs runner's " +
                                   report_field(runner_reports[ci], key));
            }
          }
        }
        std::printf("round %d/%d  %-44s %-13s %9.1f us/item %9.0f items/s  CPU %9.1f us/item  %5.1f csw/item"
                    "  %7.1f faults/item\n",
                    round + 1, rounds, c.title.c_str(), display_name(client), wall_us(run.result), rate(run.result),
                    cpu_us(run.result), switches(run.result), faults(run.result));
        if (!prefix.empty()) {
          std::printf("    %ld items received over the process's life\n", run.result.total_items);
        }
        std::fflush(stdout);
        if (round == 0) {
          std::printf("    server saw: %s\n", run.report.c_str());
        }
        results[ci][static_cast<int>(client)][round] = std::move(run);
      }
    }
  }
  server.quit();

  std::printf("\nload average at end: %s\n", load_average().c_str());
  std::printf("\nmedian [min .. max] over %d rounds; floor = the faster bare client of the same round,\n"
              "cheapest = the bare client with less CPU per item in the same round\n",
              rounds);
  struct Summary {
    std::string title;
    Spread runner_us, floor_us, time_ratio, cpu_ratio, runner_rate, floor_rate;
    bool has_ratio = false;
  };
  std::vector<Summary> summaries;
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    std::printf("\n== %s   (%ld items per window)\n", c.title.c_str(), c.items);
    if (!runner_reports[ci].empty()) {
      std::printf("   messages: start %s B, output %s B; metadata %s; deadline %s s\n",
                  report_field(runner_reports[ci], "start_bytes").c_str(),
                  report_field(runner_reports[ci], "output_bytes").c_str(),
                  report_field(runner_reports[ci], "metadata").c_str(),
                  report_field(runner_reports[ci], "deadline_s").c_str());
    }
    std::printf("   %-14s %-32s %-28s %-32s %-24s %s\n", "client", "wall us/item", "items/s", "CPU us/item",
                "ctx switches/item", "page faults/item");
    for (Client client : clients) {
      std::vector<double> w, r, cpu, sw, pf;
      for (const auto& run : results[ci][static_cast<int>(client)]) {
        if (!run) continue;
        w.push_back(wall_us(run->result));
        r.push_back(rate(run->result));
        cpu.push_back(cpu_us(run->result));
        sw.push_back(switches(run->result));
        pf.push_back(faults(run->result));
      }
      std::printf("   %-14s %-32s %-28s %-32s %-24s %s\n", display_name(client),
                  format_spread(spread(w), "%.1f").c_str(), format_spread(spread(r), "%.0f").c_str(),
                  format_spread(spread(cpu), "%.1f").c_str(), format_spread(spread(sw), "%.1f").c_str(),
                  format_spread(spread(pf), "%.1f").c_str());
    }
    Summary s;
    s.title = c.title;
    std::vector<double> runner_us, floor_us, time_ratio, cpu_ratio, runner_rate, floor_rate;
    for (int round = 0; round < rounds; ++round) {
      const auto& runner = results[ci][0][round];
      const auto& callback = results[ci][1][round];
      const auto& sync = results[ci][2][round];
      if (!runner || (!callback && !sync)) continue;
      double floor = 1e300, cheapest = 1e300, floor_r = 0;
      for (const auto* bare : {&callback, &sync}) {
        if (!*bare) continue;
        if (wall_us((*bare)->result) < floor) {
          floor = wall_us((*bare)->result);
          floor_r = rate((*bare)->result);
        }
        cheapest = std::min(cheapest, cpu_us((*bare)->result));
      }
      runner_us.push_back(wall_us(runner->result));
      runner_rate.push_back(rate(runner->result));
      floor_us.push_back(floor);
      floor_rate.push_back(floor_r);
      time_ratio.push_back(wall_us(runner->result) / floor);
      cpu_ratio.push_back(cpu_us(runner->result) / cheapest);
    }
    if (!time_ratio.empty()) {
      s.has_ratio = true;
      s.runner_us = spread(runner_us);
      s.floor_us = spread(floor_us);
      s.time_ratio = spread(time_ratio);
      s.cpu_ratio = spread(cpu_ratio);
      s.runner_rate = spread(runner_rate);
      s.floor_rate = spread(floor_rate);
      std::printf("   runner / floor, time per item:     %s\n", format_spread(s.time_ratio, "%.2fx").c_str());
      std::printf("   runner / cheapest bare, CPU/item:  %s\n", format_spread(s.cpu_ratio, "%.2fx").c_str());
    }
    summaries.push_back(s);
  }

  std::printf("\n%-44s %-12s %-12s %-30s %-30s %s\n", "case", "runner us", "floor us", "time runner/floor",
              "CPU runner/cheapest bare", "items/s runner vs floor");
  for (const Summary& s : summaries) {
    if (!s.has_ratio) continue;
    char runner[32], floor[32], rates[64];
    std::snprintf(runner, sizeof runner, "%.1f", s.runner_us.median);
    std::snprintf(floor, sizeof floor, "%.1f", s.floor_us.median);
    std::snprintf(rates, sizeof rates, "%.0f vs %.0f", s.runner_rate.median, s.floor_rate.median);
    std::printf("%-44s %-12s %-12s %-30s %-30s %s\n", s.title.c_str(), runner, floor,
                format_spread(s.time_ratio, "%.2fx").c_str(), format_spread(s.cpu_ratio, "%.2fx").c_str(), rates);
  }
  if (!mismatches.empty()) {
    std::printf("\nMISMATCH: a bare client did not send what the runner sent:\n");
    for (const std::string& m : mismatches) std::printf("  %s\n", m.c_str());
  } else if (has_runner && clients.size() > 1) {
    std::printf("\nevery bare run sent the runner's start and output messages (sizes and hashes equal), "
                "metadata and deadline\n");
  }
  if (flag(flags, "keep", "") == "1") {
    std::printf("kept %s (captured messages and logs)\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return mismatches.empty() ? 0 : 1;
}

}  // namespace work_loop_bench
