// The app update installation driver: checks the root installer, has the agent prepare the update,
// checks the folder it names, stops sharing, tells the page, runs the installer through pkexec
// (both output pipes drained together), always removes the folder, and on success stops the
// agent, releases the owner lock and restarts the app. Blocking; runs on a pool thread. One
// install at a time (AppState::update_in_progress).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/internal/base/error.h"
#include "desktop/src/core/control_client.h"

namespace tovrel::desktop {

struct UpdateDriverConfig {
  std::string installer = "/usr/lib/tovrel-provider/install-update";
  std::string pkexec = "/usr/bin/pkexec";
  std::function<void()> emit_installing;  // sends "app-update-stage" "installing" to the page
  std::function<void()> restart;          // ends this process and starts the new version
  std::function<void()> exit_app;         // asks the shell to exit with status 0
};

// The whole command: refuses a second install, runs install_app_update and clears the flag.
// Success is only seen when restart returned (tests): the JSON text "null".
base::Result<std::string> app_update_install(ControlClient& client, const UpdateDriverConfig& config);

// The failure text, or nothing after the restart hook returned.
std::optional<std::string> install_app_update(ControlClient& client, const UpdateDriverConfig& config);

// The installer must be a regular file (links followed) owned by root that group and others
// cannot write.
std::optional<std::string> check_installer(const std::string& path);
// The prepared folder must lie directly inside <stateDir>/updates and be named prepared-<...>.
bool valid_update_directory(const std::string& directory, const std::string& stateDir);
// The last `count` characters of the lossily decoded text.
std::string last_characters(std::string_view bytes, size_t count);

}  // namespace tovrel::desktop
