/*
 * Carries one app update from the agent's offer to the restart, handing each refusal back as text.
 * app_update_install holds the busy flag and turns exceptions into failures around
 * install_app_update, which checks its inputs before it stops sharing. run_installer blocks until
 * both pipes have ended and the child is reaped, and the exit status then picks the message. Only
 * a status of 0 sets closing; from there a failed step asks the app to exit rather than stay open.
 */
#include "desktop/src/core/update_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "agent/internal/base/text.h"
#include "desktop/src/core/owner_lock.h"
#include "desktop/src/core/spawn.h"
#include "desktop/src/core/state_paths.h"

namespace tovrel::desktop {
namespace {

using base::json::OJson;

constexpr size_t kStderrTail = 700;
// Enough bytes for 700 characters of four bytes and a cut character before them.
constexpr size_t kStderrKeep = kStderrTail * 4 + 4;

// The path's components, ignoring doubled and trailing "/".
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  // The root becomes a component of its own, so a relative path never equals an absolute one:
  // "/s//updates/" gives "/", "s", "updates", while "s/updates" gives only the last two.
  if (!path.empty() && path[0] == '/') out.push_back("/");
  for (const std::string& part : base::split(path, "/")) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

// started stays false when a pipe or the spawn fails. Test it first, because the default status of
// 0 would otherwise read as success.
struct InstallerRun {
  bool started = false;
  int status = 0;
  std::string stderrTail;
};

// Runs pkexec with stdin on the null device, draining stdout (dropped) and stderr (its tail kept)
// together so that neither pipe can fill and stall the installer.
InstallerRun run_installer(const UpdateDriverConfig& config, const std::string& directory) {
  InstallerRun run;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  base::UniqueFd outRead(out[0]), outWrite(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return run;
  base::UniqueFd errRead(err[0]), errWrite(err[1]);
  SpawnSpec spec;
  spec.program = config.pkexec;
  spec.argv = {config.pkexec, config.installer, directory};
  spec.env = environment_with({}, {});
  spec.stdoutFd = outWrite.get();
  spec.stderrFd = errWrite.get();
  auto pid = spawn_process(spec);
  if (!pid) return run;
  run.started = true;
  // The parent's copies of the write ends must go, or the reads below would never see end of file
  // after the child exits.
  outWrite.reset();
  errWrite.reset();
  std::string tail;
  char buf[65536];
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      // Any event counts, not just POLLIN: a hang-up without data must reach read, whose 0 then
      // retires the pipe.
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop while the
        // other is drained.
        p.fd = -1;
        --open;
        continue;
      }
      if (p.fd == errRead.get()) {
        tail.append(buf, static_cast<size_t>(n));
        // Trimming waits until the tail passes 5608 bytes and then keeps the last 2804, so small
        // reads don't shift the buffer each time.
        if (tail.size() > 2 * kStderrKeep) tail.erase(0, tail.size() - kStderrKeep);
      }
    }
  }
  // A failed wait gives -1, which WIFEXITED rejects, so the caller reports a failed install.
  run.status = wait_child(*pid).value_or(-1);
  run.stderrTail = std::move(tail);
  return run;
}

}  // namespace

std::string last_characters(std::string_view bytes, size_t count) {
  const std::string text = base::toValidUTF8(bytes);
  const auto runes = base::runes(text);
  size_t skip = runes.size() > count ? runes.size() - count : 0;
  // The decoded text is valid UTF-8, so a lead byte tells its character's length: 0xC3 steps 2
  // bytes. With 1000 characters and a count of 700, the first 300 are stepped over and the cut
  // falls between characters.
  size_t offset = 0;
  for (size_t i = 0; i < skip; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[offset]);
    offset += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return text.substr(offset);
}

std::optional<std::string> check_installer(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return "The update helper is missing. Install the current Tovrel package once.";
  // The mask keeps the file type and the write bits of group and others. Mode 0100755 leaves
  // 0100000 and passes; 0100775 leaves 0100020 and a folder leaves 0040000, so both are refused.
  if ((st.st_mode & 0170022) != 0100000 || st.st_uid != 0) {
    return "The update helper has unsafe permissions. Install the current Tovrel package again.";
  }
  return std::nullopt;
}

bool valid_update_directory(const std::string& directory, const std::string& stateDir) {
  auto dir = components(directory);
  if (dir.empty()) return false;
  const std::string name = dir.back();
  dir.pop_back();
  // The whole parent must match, not just its beginning: "/s/updates/x/prepared-1" leaves an extra
  // "x" and is refused.
  if (dir != components(join_path(stateDir, "updates"))) return false;
  return base::validUTF8(name) && name.size() >= 9 && base::hasPrefix(name, "prepared-");
}

std::optional<std::string> install_app_update(ControlClient& client, const UpdateDriverConfig& config) {
  if (auto unsafe = check_installer(config.installer)) return unsafe;
  auto prepared = client.control_request("app.update.prepare", OJson::object());
  if (!prepared) return prepared.error().text();
  // Only the JSON boolean counts; the string "true" compares unequal and is treated as no update.
  if (!prepared->is_object() || !prepared->contains("available") || (*prepared)["available"] != true) {
    return "The installed app is already current. Check for updates again.";
  }
  if (!prepared->contains("directory") || !(*prepared)["directory"].is_string()) {
    return "The update was not downloaded.";
  }
  const std::string directory = (*prepared)["directory"].get<std::string>();
  auto stateDir = resolve_state_dir();
  if (!stateDir) return stateDir.error().text();
  // The path is given to a program run as root and then deleted recursively, so the check must
  // come before both.
  if (!valid_update_directory(directory, *stateDir)) return "The update directory is invalid.";
  if (auto stopped = client.control_request("provider.stop", OJson::object()); !stopped) {
    return stopped.error().text();
  }
  if (config.emit_installing) config.emit_installing();
  InstallerRun run = run_installer(config, directory);
  // With an error code remove_all reports a failed deletion without throwing, so the installer's
  // outcome still decides the result.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  if (!run.started)
    return "Linux could not open its authentication dialog. Try again from your desktop session.";
  // pkexec exits with 126 when the user dismisses the authentication dialog; its other failures
  // fall through to the next check.
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 126) {
    return "Update cancelled. Nothing was changed. You can start sharing again.";
  }
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    return "The update could not be installed. Sharing is stopped; try again. " +
           last_characters(run.stderrTail, kStderrTail);
  }
  AppState& state = client.state();
  state.closing.store(true);
  // closing is set for good: with no way left to close the window, a failure here lets the app end.
  auto give_up = [&](std::string text) -> std::optional<std::string> {
    // The shell refuses an exit request until exit_allowed is set, and with closing already true
    // it would not start its own shutdown either.
    state.exit_allowed.store(true);
    if (config.exit_app) config.exit_app();
    return text;
  };
  if (!stop_owned_agent(state)) return give_up("Could not close the old app");
  if (!release_owner_lock(state)) return give_up("Could not release the old app");
  state.exit_allowed.store(true);
  state.update_in_progress.store(false);
  if (config.restart) config.restart();
  return std::nullopt;
}

base::Result<std::string> app_update_install(ControlClient& client, const UpdateDriverConfig& config) {
  AppState& state = client.state();
  // exchange tests and sets in one step, so of two simultaneous calls one is refused. That one
  // returns without clearing the flag, which belongs to the other.
  if (state.update_in_progress.exchange(true)) return base::fail("An update is already in progress.");
  std::optional<std::string> failure;
  // An exception that got past here would leave the flag set and block later installs.
  try {
    failure = install_app_update(client, config);
  } catch (const std::exception& e) {
    failure = std::string("Update task failed: ") + e.what();
  }
  state.update_in_progress.store(false);
  if (failure) return base::fail(*failure);
  return std::string("null");
}

}  // namespace tovrel::desktop
