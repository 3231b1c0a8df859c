// A fake `ffprobe` program, first on PATH while the object lives, for tests of code that probes a
// video: it records its argument vector and answers with the output, error text and exit code the
// test set, or hangs until it is killed.
#pragma once

#include <string>
#include <vector>

namespace quorvane_test {

// Not safe to use from several threads; one per test. Changes the process's PATH while it lives.
class FakeFfprobe {
 public:
  // Writes the program into a fresh temporary directory and puts that directory first on PATH.
  // By default the program prints "{}" and exits with 0.
  FakeFfprobe();
  // Restores PATH and removes the directory.
  ~FakeFfprobe();
  FakeFfprobe(const FakeFfprobe&) = delete;
  FakeFfprobe& operator=(const FakeFfprobe&) = delete;

  void set_stdout(const std::string& text);
  void set_stderr(const std::string& text);
  void set_exit_code(int code);
  // When on, the program writes nothing and sleeps until it is killed.
  void set_hang(bool hang);

  // The arguments (without the program name) of the last run; empty when it has not run.
  std::vector<std::string> last_args() const;
  bool ran() const;

  const std::string& dir() const { return dir_; }

 private:
  void write(const std::string& name, const std::string& text) const;

  std::string dir_;
  std::string saved_path_;
  bool had_path_ = false;
};

}  // namespace quorvane_test
