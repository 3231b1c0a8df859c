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

// Client kinds the driver can launch. Each value's integer is used directly as the second index
// into results, so the order here has to match kClients and stay below kClientCount.
enum class Client { kRunner, kCallback, kSync, kSyncWaited };
constexpr Client kClients[] = {Client::kRunner, Client::kCallback, Client::kSync, Client::kSyncWaited};
// Size of the per-case client dimension of results. It must equal the number of enumerators, since
// static_cast<int>(client) indexes that dimension.
constexpr int kClientCount = 4;

// The bare clients that make the floor: those that end their calls as the runner does.
bool in_floor(Client client) { return client == Client::kCallback || client == Client::kSync; }

// The word matched against each --clients entry, passed to the child as --role=, and used in the
// child's log file name, so all three agree only through this table.
const char* role_name(Client client) {
  switch (client) {
    case Client::kRunner: return "runner";
    case Client::kCallback: return "callback";
    case Client::kSync: return "sync";
    case Client::kSyncWaited: return "sync-waited";
  }
  // Reached only for a value outside the four enumerators, since every enumerator returns inside
  // the switch.
  return "?";
}

// Label for printed rows, failure messages and the floor client column; the asterisk refers to the
// note printed before the per-case tables.
const char* display_name(Client client) {
  switch (client) {
    case Client::kRunner: return "runner";
    case Client::kCallback: return "bare callback";
    case Client::kSync: return "bare sync";
    case Client::kSyncWaited: return "sync, waited*";
  }
  return "?";
}

// One benchmark case as built by make_cases. Its fields become the client's command-line flags and
// the arguments of the server's "item" command.
struct Case {
  std::string key;    // as named in --cases
  std::string title;  // as printed
  // Parallel polls per client; only numeric case keys change it from 1.
  int polls = 1;
  // Inputs per item, sent to the server with input_bytes; only the batch case changes it.
  int inputs = 1;
  long input_bytes = 0;
  // Passed as --batch; only the batch case sets it above zero.
  int batch = 0;
  // Passed as --output-bytes; only the big case sets it above zero.
  long output_bytes = 0;
  // Items counted inside the measurement window; make_cases rejects fewer than 10.
  long items = 1000;
  long warmup_items = 100;
};

// A client's measured figures paired with the server's report line for the same run, which
// check_run parses as space-separated key=value fields.
struct Run {
  ClientResult result;
  std::string report;  // the server's record of the run
};

// --- processes ------------------------------------------------------------------------------------

std::string self_path() {
  // The error_code overload reports a failed lookup here instead of throwing, so fail can name the
  // cause.
  std::error_code error;
  // The driver re-runs its own binary with a different --role for the server and every client, so
  // it needs its own executable path.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) fail("cannot find this program's path");
  return path.string();
}

// Splits on whitespace; callers turn commas into spaces first, so "a,b" gives {"a","b"}, and an
// empty string gives no words.
std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Starts `args` with the given stdin and stdout (-1: /dev/null) and stderr appended to
// `stderr_path`. Returns the child's pid.
pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd, const std::string& stderr_path) {
  // The argv pointers point into args, which has to stay alive until execvp; the const_cast is
  // needed only because execvp takes non-const char pointers.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // O_CLOEXEC keeps these descriptors out of the new program; the dup2 copies on 0, 1 and 2 do not
  // carry the flag and so survive exec.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (null_fd < 0 || err_fd < 0) fail("cannot open /dev/null or " + stderr_path);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  // Child side: rewire stdin, stdout and stderr, then replace the process image.
  if (pid == 0) {
    ::dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    ::dup2(err_fd, 2);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp failed; _exit skips the parent's atexit handlers and stdio buffers
    // copied by fork, and status 127 makes run_driver's exit check fail.
    _exit(127);
  }
  ::close(null_fd);
  ::close(err_fd);
  // The parent has already closed its copies of /dev/null and the log, so it keeps no descriptor
  // per child.
  return pid;
}

// Waits for `pid` to end, at most `timeout_seconds`; kills it after that. Returns its wait status,
// or -1 when it had to be killed.
int wait_child(pid_t pid, double timeout_seconds) {
  // A pidfd becomes readable when the child exits, so poll can wake at once; when the call fails,
  // the loop falls back to 5 ms sleeps.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  for (;;) {
    // WNOHANG lets the loop check the deadline between waits instead of blocking.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // Past the deadline the child is killed and reaped at once, so it leaves no zombie behind.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // -1 tells callers the child was killed; run_driver tests for it before looking at
      // WIFEXITED.
      status = -1;
      break;
    }
    if (fd >= 0) {
      // Waits at most 1000 ms, so a child that never exits is noticed up to one second after the
      // deadline.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (fd >= 0) ::close(fd);
  return status;
}

// Keeps only the last `bytes` characters, marked with "..."; for example, a 5000-byte log with
// bytes 2000 gives "..." plus its final 2000 bytes. A missing file gives an empty string.
std::string tail_of(const std::string& path, size_t bytes) {
  std::string text = read_file(path).value_or("");
  if (text.size() > bytes) text = "..." + text.substr(text.size() - bytes);
  return text;
}

// Runs this binary in server role as a child and talks to it line by line over two pipes: one
// command line written, one reply line read. The constructor blocks until the server announces its
// port.
class Server {
 public:
  Server(const std::string& self, const std::string& log_path, bool malloc_tuned) : log_path_(log_path) {
    int to_server[2];
    int from_server[2];
    // O_CLOEXEC keeps the pipe ends out of the clients spawned later; the server gets its own ends
    // through spawn's dup2 onto fds 0 and 1.
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) fail("pipe failed");
    std::vector<std::string> args{self, "--role=server"};
    if (malloc_tuned) args.push_back("--malloc-tuned");
    // The server's stdin is the read end of to_server and its stdout the write end of from_server;
    // its stderr is appended to the log.
    pid_ = spawn(args, to_server[0], from_server[1], log_path);
    ::close(to_server[0]);
    ::close(from_server[1]);
    // After the child's ends were closed above, the parent holds one end of each pipe, wrapped
    // here in stdio streams.
    to_ = ::fdopen(to_server[1], "w");
    from_ = ::fdopen(from_server[0], "r");
    std::string line = read_line();
    // rfind at position 0 is a prefix test; for a first line "port 40123", substr(5) yields 40123.
    if (line.rfind("port ", 0) != 0) fail("the server did not start: " + tail_of(log_path_, 2000));
    port_ = std::stoi(line.substr(5));
  }

  int port() const { return port_; }

  // Strictly one request, one reply. The fflush is needed because a stdio stream on a pipe is
  // buffered, and without it read_line would wait for a reply to a line the server never got.
  std::string command(const std::string& line) {
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    return read_line();
  }

  // Closing to_ also gives the server end of input. The server gets 10 seconds to exit before it
  // is killed, and from_ is closed only after that.
  void quit() {
    std::fprintf(to_, "quit\n");
    std::fflush(to_);
    std::fclose(to_);
    wait_child(pid_, 10);
    std::fclose(from_);
  }

 private:
  // A reply line loses its trailing newline and carriage returns. A failed fgets means the
  // server's end of the pipe is gone, so the failure message carries the tail of its log.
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
  // Owned by this object and closed only by quit.
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// --- figures --------------------------------------------------------------------------------------

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

// Takes the values by copy so sorting leaves the caller's order alone. Empty input yields all
// zeros. Example: {3,1,2,4} sorts to 1,2,3,4, giving median (2+3)/2 = 2.5, min 1 and max 4.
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

// Microseconds per item over the window: for example, 0.5 s for 1000 items gives 500 us/item, and
// rate gives 2000 items/s.
double wall_us(const ClientResult& r) { return r.wall_seconds * 1e6 / r.items; }
double rate(const ClientResult& r) { return r.items / r.wall_seconds; }
// User plus system CPU time, per item, in microseconds.
double cpu_us(const ClientResult& r) { return (r.user_seconds + r.system_seconds) * 1e6 / r.items; }
double faults(const ClientResult& r) { return static_cast<double>(r.page_faults) / r.items; }
double switches(const ClientResult& r) {
  return static_cast<double>(r.voluntary_switches + r.involuntary_switches) / r.items;
}

// The value of `key=` in a server report.
std::string report_field(const std::string& report, const std::string& key) {
  // The leading space and trailing '=' make " outputs=" match only the key outputs and not
  // outputs_by_kind; padding the report lets a key at its very start match too.
  const std::string needle = " " + key + "=";
  const std::string padded = " " + report;
  size_t pos = padded.find(needle);
  if (pos == std::string::npos) return "";
  pos += needle.size();
  // The value runs to the next space, or to the end when find returns npos. For "calls=12
  // served=10" and key served, the result is "10".
  return padded.substr(pos, padded.find(' ', pos) - pos);
}

long report_number(const std::string& report, const std::string& key) {
  const std::string value = report_field(report, key);
  // A missing key gives -1, so check_run reports it instead of treating it as zero; a non-numeric
  // value gives 0 from atol.
  return value.empty() ? -1 : std::atol(value.c_str());
}

// The kinds ("hash/size") of a "kind:count,..." field, without the counts.
std::string kinds_of(const std::string& field) {
  std::string out;
  std::istringstream in(field);
  for (std::string entry; std::getline(in, entry, ',');) {
    // Drops everything from the last ':' of each entry, so "k1:3,k2:1" becomes "k1,k2"; an entry
    // without ':' is kept whole.
    out += (out.empty() ? "" : ",") + entry.substr(0, entry.rfind(':'));
  }
  return out;
}

// What is wrong with one client's run, as the server saw it: every call the client ended carried
// exactly one start and one output with its item's id, at most a few calls were cut short by the
// client's exit, every item served was answered except those, and the messages, metadata and
// deadline are the runner's. Empty when nothing is.
std::vector<std::string> check_run(const std::string& report, const std::string& runner_report, int polls) {
  std::vector<std::string> problems;
  // Each field the report lacks reads as -1 and so shows up in the checks below.
  const long calls = report_number(report, "calls"), served = report_number(report, "served"),
             outputs = report_number(report, "outputs"), ended = report_number(report, "ended"),
             cut = report_number(report, "cut"), unanswered = report_number(report, "unanswered"),
             bad = report_number(report, "bad");
  // Also fires when the report has no bad field at all, since that reads as -1.
  if (bad != 0) problems.push_back(std::to_string(bad) + " calls without exactly one start and one output of their item");
  // A client process ends at once when its window closes: each of its parallel calls may be cut
  // then without its output, and the one before it on the same lane may still have its output on
  // the way (a call cut after its output arrived has answered its item).
  if (unanswered > 2L * polls + 2) {
    problems.push_back(std::to_string(unanswered) + " calls cut short without their output");
  }
  // Every call the server counted must be either ended by the client or cut.
  if (ended + cut != calls) problems.push_back("calls " + std::to_string(calls) + " != ended + cut");
  // Only cut calls may lack an output: with served 100 and cut 3, between 97 and 100 outputs are
  // accepted.
  if (outputs < served - cut || outputs > served) {
    problems.push_back(std::to_string(outputs) + " outputs for " + std::to_string(served) + " items served");
  }
  // A comma left after the counts are stripped means at least two distinct message kinds were seen
  // in a single run.
  if (kinds_of(report_field(report, "starts")).find(',') != std::string::npos ||
      kinds_of(report_field(report, "outputs_by_kind")).find(',') != std::string::npos) {
    problems.push_back("more than one kind of start or output message");
  }
  // For the runner itself, the caller passes an empty reference, so only its own consistency is
  // checked.
  if (!runner_report.empty()) {
    for (const char* key : {"deadline_s", "metadata"}) {
      if (report_field(report, key) != report_field(runner_report, key)) {
        problems.push_back(std::string(key) + " " + report_field(report, key) + " vs runner's " +
                           report_field(runner_report, key));
      }
    }
    // Only kinds are compared, because the counts depend on how many calls each run made.
    for (const char* key : {"starts", "outputs_by_kind"}) {
      if (kinds_of(report_field(report, key)) != kinds_of(report_field(runner_report, key))) {
        problems.push_back(std::string(key) + " " + kinds_of(report_field(report, key)) + " vs runner's " +
                           kinds_of(report_field(runner_report, key)));
      }
    }
  }
  return problems;
}

std::string load_average() {
  // When the file cannot be read, the text is "?", so the result starts with "?" and has two empty
  // fields.
  std::string text = read_file("/proc/loadavg").value_or("?");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string cpu_model() {
  std::istringstream in(read_file("/proc/cpuinfo").value_or(""));
  for (std::string line; std::getline(in, line);) {
    // The first "model name" line wins; the value starts two characters after its colon, skipping
    // ": ".
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "?";
}

// Turns --cases into cases. "big" and "batch" are special keys, and any other key must read as a
// poll count of at least 1: "1,4,big" gives 1 poll, 4 polls and the big case.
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
      // The default 16L << 20 is 16 MiB; the title shows whole MiB, since >> 20 rounds down.
      c.output_bytes = flag_long(flags, "big-bytes", 16L << 20);
      c.items = flag_long(flags, "big-items", 30);
      // At most 3 warm-up items, since each big item carries the whole large output.
      c.warmup_items = std::min<long>(warmup, 3);
      c.title = "1 poll, output of " + std::to_string(c.output_bytes >> 20) + " MiB";
    } else if (key == "batch") {
      c.batch = static_cast<int>(flag_long(flags, "batch-size", 16));
      // By default 8 more inputs than the batch size, for example 24 inputs for a batch of 16.
      c.inputs = static_cast<int>(flag_long(flags, "batch-inputs", c.batch + 8));
      c.input_bytes = flag_long(flags, "batch-input-bytes", 16384);
      // By default a fifth of the items, but at least 10: 1000 items give 200.
      c.items = flag_long(flags, "batch-items", std::max<long>(items / 5, 10));
      c.title = "1 poll, " + std::to_string(c.inputs) + " inputs of " + std::to_string(c.input_bytes >> 10) +
                " KiB, batch size " + std::to_string(c.batch);
    } else {
      // atoi gives 0 for a non-numeric key such as "x", which the check below rejects.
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

// Starts one server for the whole benchmark, then runs each round, each case and each selected
// client as its own process. Every run is checked against the server's report before its figures
// are printed, and the per-case tables and ratios follow at the end.
int run_driver(int argc, char** argv, const Flags& flags) {
  const int rounds = static_cast<int>(flag_long(flags, "rounds", 5));
  const double warmup_seconds = flag_double(flags, "warmup-seconds", 0.25);
  const double timeout = flag_double(flags, "timeout", 300);
  // Words put before the program path in each client's command; when any are given, each run's
  // line also shows total_items.
  const std::vector<std::string> prefix = split_words(flag(flags, "client-prefix", ""));
  const std::vector<Case> cases = make_cases(flags);
  std::vector<Client> clients;
  for (const std::string& name : split_words([&] {
         std::string list = flag(flags, "clients", "runner,callback,sync,sync-waited");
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
    if (!known) fail("unknown client '" + name + "' (runner, callback, sync, sync-waited)");
  }
  // Without the runner nothing is captured in this run, hence the --captured requirement just
  // below.
  const bool has_runner = std::find(clients.begin(), clients.end(), Client::kRunner) != clients.end();
  const std::string self = self_path();

  char dir_template[] = "/tmp/work_loop_bench.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so dir_template holds the directory actually made.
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
              flag(flags, "malloc-tuned", "") == "1"
                  ? "TUNED (--malloc-tuned: one arena, freed large buffers kept, in every process but the\n"
                    "driver; not what a user's process has)"
                  : "glibc defaults, as in a user's process");
  // Flushed so the header is written before any child is started.
  std::fflush(stdout);

  // A single server serves all rounds; it is told before each client run to reset its counts.
  Server server(self, dir + "/server.log", flag(flags, "malloc-tuned", "") == "1");
  const std::string address = "127.0.0.1:" + std::to_string(server.port());

  // results[case][client][round]
  std::vector<std::vector<std::vector<std::optional<Run>>>> results(
      cases.size(),
      std::vector<std::vector<std::optional<Run>>>(kClientCount, std::vector<std::optional<Run>>(rounds)));
  // The first runner report of each case, the reference that each bare client's run is compared
  // with.
  std::vector<std::string> runner_reports(cases.size());
  std::vector<bool> captured(cases.size(), false);

  for (int round = 0; round < rounds; ++round) {
    for (size_t ci = 0; ci < cases.size(); ++ci) {
      const Case& c = cases[ci];
      // With --captured, each case reads the messages kept by an earlier run under its key;
      // otherwise they go in this run's temporary directory.
      const std::string case_dir = captured_from.empty() ? dir + "/" + c.key : captured_from + "/" + c.key;
      std::filesystem::create_directories(case_dir);
      server.command("item " + std::to_string(c.inputs) + " " + std::to_string(c.input_bytes));
      // The runner goes first in the first round: the bare clients send what the server captured
      // from it.
      std::vector<Client> order = clients;
      // Example: runner, callback, sync, sync-waited in round index 1 becomes callback, sync,
      // sync-waited, runner.
      std::rotate(order.begin(), order.begin() + (round % order.size()), order.end());
      if (round == 0 && has_runner) {
        order.erase(std::find(order.begin(), order.end(), Client::kRunner));
        order.insert(order.begin(), Client::kRunner);
      }
      for (Client client : order) {
        // Reset before each client, so the report that follows covers that client's run only.
        server.command("reset");
        const std::string result_path = dir + "/result";
        // A stale result file would otherwise pass for this run's output if the client wrote none.
        std::filesystem::remove(result_path);
        std::vector<std::string> args = prefix;
        args.insert(args.end(),
                    {self, std::string("--role=") + role_name(client), "--address=" + address,
                     "--polls=" + std::to_string(c.polls), "--items=" + std::to_string(c.items),
                     "--warmup-items=" + std::to_string(c.warmup_items),
                     "--warmup-seconds=" + std::to_string(warmup_seconds), "--batch=" + std::to_string(c.batch),
                     "--output-bytes=" + std::to_string(c.output_bytes), "--dir=" + case_dir,
                     "--result=" + result_path});
        if (flag(flags, "malloc-tuned", "") == "1") args.push_back("--malloc-tuned");
        const std::string log_path = dir + "/" + c.key + "-" + role_name(client) + ".log";
        const pid_t pid = spawn(args, -1, -1, log_path);
        const int status = wait_child(pid, timeout);
        std::optional<ClientResult> result = read_result(result_path);
        // Any of timeout, a signal, a nonzero exit or a missing result ends the whole benchmark.
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !result) {
          fail(std::string(display_name(client)) + " failed in case '" + c.key + "' (" +
               (status == -1 ? "timed out" : "exit status " + std::to_string(status)) + "): " +
               tail_of(log_path, 3000));
        }
        Run run{*result, server.command("report")};
        if (client == Client::kRunner) {
          // The server dumps its captured messages once per case, on the runner's first run, and
          // only when they are not read from --captured; the reply must be exactly "ok".
          if (!captured[ci] && captured_from.empty()) {
            if (server.command("dump " + case_dir) != "ok") fail("the server captured no runner messages");
            captured[ci] = true;
          }
          if (runner_reports[ci].empty()) runner_reports[ci] = run.report;
        }
        // A client that did not do the whole exchange, or sent other messages than the runner,
        // ends the benchmark: its figures would compare nothing.
        const std::vector<std::string> problems =
            check_run(run.report, client == Client::kRunner ? "" : runner_reports[ci], c.polls);
        if (!problems.empty()) {
          std::string text = "MISMATCH in case '" + c.key + "', round " + std::to_string(round + 1) + ", " +
                             display_name(client) + ":";
          for (const std::string& p : problems) text += "\n  " + p;
          fail(text + "\n  server saw: " + run.report);
        }
        std::printf("round %d/%d  %-44s %-13s %9.1f us/item %9.0f items/s  CPU %9.1f us/item  %5.1f csw/item"
                    "  %7.1f faults/item\n",
                    round + 1, rounds, c.title.c_str(), display_name(client), wall_us(run.result), rate(run.result),
                    cpu_us(run.result), switches(run.result), faults(run.result));
        if (!prefix.empty()) {
          std::printf("    %ld items received over the process's life\n", run.result.total_items);
        }
        std::fflush(stdout);
        // The full server report is shown only in the first round, to keep later output short.
        if (round == 0) {
          std::printf("    server saw: %s\n", run.report.c_str());
        }
        // Moved in by client index, so each case, client and round has one slot.
        results[ci][static_cast<int>(client)][round] = std::move(run);
      }
    }
  }
  // Quit only after every run, since all runs share this server.
  server.quit();

  std::printf("\nload average at end: %s\n", load_average().c_str());
  std::printf("\nevery run checked by the server: each call ended by its client carried one start and one output\n"
              "with its item's id, every item served was answered (but for calls cut short at the client's\n"
              "exit), and the bare clients sent the runner's start and output messages (hash and size of every\n"
              "message), metadata and deadline\n");
  std::printf("\nper client: median [min .. max] over %d rounds. floor = the faster of bare callback and bare sync\n"
              "in the same round (both end their calls as the runner does); cheapest = the one of them with less\n"
              "CPU per item. * sync, waited: takes each call's status before opening the next (not in the floor)\n",
              rounds);
  // One case's line of the final table, taken from its median round.
  struct Summary {
    std::string title;
    double runner_us = 0, floor_us = 0, time_ratio = 0, cpu_ratio = 0, runner_rate = 0, floor_rate = 0;
    std::string floor_client;
    int round = 0;
    Spread time_ratios, cpu_ratios;
    bool has_ratio = false;
  };
  std::vector<Summary> summaries;
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    std::printf("\n== %s   (%ld items per window)\n", c.title.c_str(), c.items);
    if (!runner_reports[ci].empty()) {
      std::printf("   runner's run: %s\n", runner_reports[ci].c_str());
    }
    std::printf("   %-14s %-32s %-28s %-32s %-24s %s\n", "client", "wall us/item", "items/s", "CPU us/item",
                "ctx switches/item", "page faults/item");
    for (Client client : clients) {
      std::vector<double> w, r, cpu, sw, pf;
      for (const auto& run : results[ci][static_cast<int>(client)]) {
        // Skipped so a client left out by --clients adds no zero figures.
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
    // Per round: the runner against the floor of the same round.
    struct RoundFigures {
      int round;
      double runner_us, floor_us, time_ratio, cpu_ratio, runner_rate, floor_rate;
      Client floor_client;
    };
    std::vector<RoundFigures> per_round;
    for (int round = 0; round < rounds; ++round) {
      const auto& runner = results[ci][static_cast<int>(Client::kRunner)][round];
      if (!runner) continue;
      std::optional<RoundFigures> f;
      // The lowest CPU per item among the floor clients. It is chosen apart from the wall-time
      // floor, so the two ratios may come from different clients.
      double cheapest = 1e300;
      for (Client bare : kClients) {
        const auto& run = results[ci][static_cast<int>(bare)][round];
        if (!in_floor(bare) || !run) continue;
        cheapest = std::min(cheapest, cpu_us(run->result));
        // The floor is the floor client with the least wall time in this round; the first one
        // found is replaced by any faster one.
        if (!f || wall_us(run->result) < f->floor_us) {
          f = RoundFigures{round, wall_us(runner->result), wall_us(run->result), 0, 0, rate(runner->result),
                           rate(run->result), bare};
        }
      }
      // A round without callback or sync figures has no floor and gives no ratio.
      if (!f) continue;
      // Example: runner 120 us/item against floor 100 us/item gives 1.20.
      f->time_ratio = f->runner_us / f->floor_us;
      f->cpu_ratio = cpu_us(runner->result) / cheapest;
      per_round.push_back(*f);
    }
    Summary s;
    s.title = c.title;
    if (!per_round.empty()) {
      std::vector<double> time_ratios, cpu_ratios;
      for (const RoundFigures& f : per_round) {
        time_ratios.push_back(f.time_ratio);
        cpu_ratios.push_back(f.cpu_ratio);
      }
      // The round whose time ratio is the median (the lower of the two middle ones for an even
      // count): its own runner and floor figures are printed beside its ratio.
      std::vector<RoundFigures> sorted = per_round;
      std::sort(sorted.begin(), sorted.end(),
                [](const RoundFigures& a, const RoundFigures& b) { return a.time_ratio < b.time_ratio; });
      // Index (n-1)/2 is the lower middle: index 1 of 4 rounds, index 2 of 5.
      const RoundFigures& m = sorted[(sorted.size() - 1) / 2];
      s.has_ratio = true;
      s.runner_us = m.runner_us;
      s.floor_us = m.floor_us;
      s.time_ratio = m.time_ratio;
      s.cpu_ratio = m.cpu_ratio;
      s.runner_rate = m.runner_rate;
      s.floor_rate = m.floor_rate;
      s.floor_client = display_name(m.floor_client);
      // Rounds are shown counting from 1.
      s.round = m.round + 1;
      s.time_ratios = spread(time_ratios);
      s.cpu_ratios = spread(cpu_ratios);
      std::printf("   runner / floor, time per item:     %s (per-round ratios)\n",
                  format_spread(s.time_ratios, "%.2fx").c_str());
      std::printf("   runner / cheapest bare, CPU/item:  %s (per-round ratios)\n",
                  format_spread(s.cpu_ratios, "%.2fx").c_str());
    }
    // Kept even without a ratio; the final table skips such cases through has_ratio.
    summaries.push_back(s);
  }

  std::printf("\nthe median round of each case (by time ratio) with its own figures; the ratios' [min .. max] over all rounds\n");
  if (flag(flags, "malloc-tuned", "") == "1") {
    std::printf("ALLOCATOR TUNED (--malloc-tuned): freed large buffers kept in every process; not what a user's process has\n");
  }
  std::printf("%-44s %-6s %-11s %-11s %-15s %-24s %-24s %s\n", "case", "round", "runner us", "floor us", "floor client",
              "time runner/floor", "CPU runner/cheapest", "items/s runner vs floor");
  for (const Summary& s : summaries) {
    if (!s.has_ratio) continue;
    char runner[32], floor[32], time[64], cpu[64], rates[64];
    std::snprintf(runner, sizeof runner, "%.1f", s.runner_us);
    std::snprintf(floor, sizeof floor, "%.1f", s.floor_us);
    // The median round's ratio, followed by the range over all rounds of the case.
    std::snprintf(time, sizeof time, "%.2fx [%.2f .. %.2f]", s.time_ratio, s.time_ratios.min, s.time_ratios.max);
    std::snprintf(cpu, sizeof cpu, "%.2fx [%.2f .. %.2f]", s.cpu_ratio, s.cpu_ratios.min, s.cpu_ratios.max);
    std::snprintf(rates, sizeof rates, "%.0f vs %.0f", s.runner_rate, s.floor_rate);
    std::printf("%-44s %-6d %-11s %-11s %-15s %-24s %-24s %s\n", s.title.c_str(), s.round, runner, floor,
                s.floor_client.c_str(), time, cpu, rates);
  }
  // With --keep=1 the temporary directory stays, so its captured messages can be passed to a later
  // run as --captured.
  if (flag(flags, "keep", "") == "1") {
    std::printf("kept %s (captured messages and logs)\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}

}  // namespace work_loop_bench
