// The single-instance handoff on the session bus, with GDBus directly: the first start owns
// "<identifier>.SingleInstance" (do-not-queue) and serves ExecuteCallback(argv, cwd) at the path
// formed from that name; a later start calls it and ends. With no session bus the app goes on
// without the service. Main thread only.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace tovrel::desktop {

class SingleInstance {
 public:
  enum class Role { kFirst, kSecond, kNoBus };

  // Tries to own the name; on kSecond the running app has already been called.
  Role start(const std::string& identifier, int argc, char** argv, std::function<void()> on_second_start);
  // Gives the name up (before a restart, so the new process becomes the first instance).
  void release();

  static std::string bus_name(const std::string& identifier) { return identifier + ".SingleInstance"; }
  static std::string object_path(const std::string& identifier);

 private:
  GDBusConnection* bus_ = nullptr;  // kept for the process's life
  std::string name_;
  std::function<void()> on_second_start_;
  bool owned_ = false;
};

}  // namespace tovrel::desktop
