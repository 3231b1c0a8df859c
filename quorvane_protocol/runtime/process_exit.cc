#include "quorvane_protocol/runtime/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::runtime {

namespace {

struct ExitHooks {
  std::mutex mu;
  ExitHookId next_id = 1;
  std::map<ExitHookId, std::function<void()>> hooks;
};

ExitHooks& exit_hooks() {
  static auto* instance = new ExitHooks();  // never destroyed: used while the process exits
  return *instance;
}

std::atomic<bool> g_exiting{false};

void run_exit_hooks_at_exit() { run_exit_hooks(); }

}  // namespace

ExitHookId register_exit_hook(std::function<void()> hook) {
  ExitHooks& r = exit_hooks();
  ExitHookId id;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    id = r.next_id++;
    r.hooks.emplace(id, std::move(hook));
  }
  // One std::atexit entry per registration: the newest entry runs first at exit, so the hooks run
  // before any static object constructed before this registration is destroyed. Later entries
  // find the registry already empty.
  std::atexit(run_exit_hooks_at_exit);
  return id;
}

bool unregister_exit_hook(ExitHookId id) {
  ExitHooks& r = exit_hooks();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.hooks.erase(id) > 0;
}

bool process_exiting() noexcept { return g_exiting.load(); }

void run_exit_hooks() noexcept {
  g_exiting.store(true);
  ExitHooks& r = exit_hooks();
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      if (r.hooks.empty()) return;
      auto newest = std::prev(r.hooks.end());
      hook = std::move(newest->second);
      r.hooks.erase(newest);
    }
    try {
      if (hook) hook();
    } catch (...) {
      try {
        std::string text = "Exception ignored in exit hook: " +
                           describe_exception(std::current_exception()) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
      } catch (...) {
      }
    }
  }
}

void exit_now(int status) noexcept {
  try {
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
  }
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quorvane_protocol::runtime
