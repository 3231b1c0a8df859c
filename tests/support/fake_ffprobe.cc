#include "tests/support/fake_ffprobe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quorvane_test {

namespace {

// Argument vectors are recorded NUL-separated, so any argument survives the trip. `exec sleep`
// keeps the pipes in the one process that a kill ends.
constexpr const char* kScript = R"sh(#!/bin/sh
d=$(dirname "$0")
: > "$d/args.tmp"
for a in "$@"; do printf '%s\0' "$a" >> "$d/args.tmp"; done
mv "$d/args.tmp" "$d/args"
if [ -e "$d/hang" ]; then exec sleep 3600; fi
cat "$d/stdout"
cat "$d/stderr" >&2
exit "$(cat "$d/exit_code")"
)sh";

}  // namespace

FakeFfprobe::FakeFfprobe() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-ffprobe-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  write("ffprobe", kScript);
  ::chmod((dir_ + "/ffprobe").c_str(), 0755);
  set_stdout("{}");
  set_stderr("");
  set_exit_code(0);
  if (const char* path = std::getenv("PATH")) {
    had_path_ = true;
    saved_path_ = path;
  }
  ::setenv("PATH", (dir_ + (had_path_ ? ":" + saved_path_ : "")).c_str(), 1);
}

FakeFfprobe::~FakeFfprobe() {
  if (had_path_) {
    ::setenv("PATH", saved_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void FakeFfprobe::write(const std::string& name, const std::string& text) const {
  std::ofstream out(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + dir_ + "/" + name);
}

void FakeFfprobe::set_stdout(const std::string& text) { write("stdout", text); }
void FakeFfprobe::set_stderr(const std::string& text) { write("stderr", text); }
void FakeFfprobe::set_exit_code(int code) { write("exit_code", std::to_string(code)); }

void FakeFfprobe::set_hang(bool hang) {
  if (hang) {
    write("hang", "");
  } else {
    std::error_code ignored;
    std::filesystem::remove(dir_ + "/hang", ignored);
  }
}

bool FakeFfprobe::ran() const { return std::filesystem::exists(dir_ + "/args"); }

std::vector<std::string> FakeFfprobe::last_args() const {
  std::ifstream in(dir_ + "/args", std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      args.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

}  // namespace quorvane_test
