/*
 * Opens the agent's Unix control socket after checking who may change each folder on the way to
 * it. The folder is walked name by name from the root, with links followed by hand; the walk gives
 * the folder reached and the names missing below it. Listening makes the missing ones, walks
 * again, closes the last folder to other users, clears a left-over socket and only then binds. The
 * socket is bound at the link-free path from the walk, not at the path as given.
 */
#include "agent/internal/provider/control/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "agent/internal/base/text.h"

namespace tovrel::provider {

using base::Error;
using base::fail;
using base::Status;
using base::UniqueFd;

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on one path

Error hardenFailed(const Error& cause) { return Error::wrap("harden control socket directory", cause); }

bool trustedOwner(uid_t owner, uid_t user) { return owner == user || owner == 0; }

// A folder on the way may hold the next name when only its owner can change what is in it, or it
// is root's and sticky, so that each user can change only their own entries.
Status checkOnTheWay(const std::string& folder, uid_t user) {
  struct stat st = {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(hardenFailed(Error::fromErrno("lstat", folder, errno)));
  if (!trustedOwner(st.st_uid, user)) return fail(hardenFailed(Error(folder + " belongs to another user")));
  // Root's /tmp with mode 1777 passes. Root's folder with 0777 fails for want of the sticky bit,
  // and so does an ordinary user's own with 1777.
  const bool rootsSticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !rootsSticky) {
    return fail(hardenFailed(Error(folder + " is writable by other users")));
  }
  return {};
}

base::Result<std::string> readLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(hardenFailed(Error::fromErrno("readlink", path, errno)));
    // readlink cuts a long target without saying so, so a full buffer may hold a cut one: a target
    // of 256 bytes is read again with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

void pushFront(std::deque<std::string>& names, std::string_view path) {
  const auto parts = base::split(path, "/");
  // Taken from the back, so that the first name ends up in front: a/b put before c gives a, b, c.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!it->empty()) names.push_front(*it);
  }
}

// Removes a socket left over at path; refuses anything else there (shown as `shown`).
Status prepareControlSocketPath(const std::string& path, const std::string& shown) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno("lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return fail("control socket path exists and is not a socket: " + shown);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove", path, errno));
  return {};
}

// The socket's own folder: the agent's user's, mode 0700. Looked at before the change, so that
// another user's folder keeps its mode.
Status hardenControlSocketFolder(const std::string& folder, uid_t user) {
  struct stat st = {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(hardenFailed(Error::fromErrno("lstat", folder, errno)));
  // Stricter than on the way: a folder of root's is refused here unless the agent runs as root.
  if (st.st_uid != user) return fail(hardenFailed(Error(folder + " belongs to another user")));
  if (::chmod(folder.c_str(), 0700) != 0) return fail(hardenFailed(Error::fromErrno("chmod", folder, errno)));
  return {};
}

}  // namespace

base::Result<ControlSocketFolder> walkToControlSocketFolder(const std::string& folder, uid_t user) {
  std::deque<std::string> names;
  pushFront(names, folder);
  if (!folder.starts_with('/')) pushFront(names, TOVREL_TRY(base::absolutePath(".")));
  ControlSocketFolder way{"/", {}};
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Nothing in reached is a link, so its parent can be taken from the text. With new missing,
      // /a/new/../b drops new again and looks b up in /a.
      if (way.missing.empty()) {
        way.reached = base::dirName(way.reached);
      } else {
        way.missing.pop_back();
      }
      continue;
    }
    if (!way.missing.empty()) {
      way.missing.push_back(name);
      continue;
    }
    // Checked before a name is looked up in it, as whoever can write here could swap the entry. An
    // existing folder at the very end is not checked here; hardenControlSocketFolder does that.
    TOVREL_TRYV(checkOnTheWay(way.reached, user));
    const std::string next = base::joinPath(way.reached, name);
    struct stat st = {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(hardenFailed(Error::fromErrno("lstat", next, errno)));
      way.missing.push_back(name);
    } else if (S_ISLNK(st.st_mode)) {
      if (!trustedOwner(st.st_uid, user))
        return fail(hardenFailed(Error(next + " is a link of another user")));
      // 40 links pass and the 41st fails, which also ends links that point at each other.
      if (++links > kMaxLinks) return fail(hardenFailed(Error::fromErrno("lstat", next, ELOOP)));
      const std::string target = TOVREL_TRY(readLink(next));
      // A relative target goes on from the folder that holds the link, which reached still names.
      if (target.starts_with('/')) way.reached.assign(1, '/');
      pushFront(names, target);
    } else if (S_ISDIR(st.st_mode)) {
      way.reached = next;
    } else {
      return fail(hardenFailed(Error::fromErrno("lstat", next, ENOTDIR)));
    }
  }
  return way;
}

base::Result<UniqueFd> listenControlSocket(const std::string& path, uid_t user) {
  const std::string folder = base::dirName(path);
  ControlSocketFolder way = TOVREL_TRY(walkToControlSocketFolder(folder, user));
  if (!way.missing.empty()) {
    std::string toMake = way.reached;
    for (const std::string& name : way.missing) toMake = base::joinPath(toMake, name);
    if (auto made = base::makeDirs(toMake, 0700); !made) {
      return fail(Error::wrap("create control socket directory", made.error()));
    }
    way = TOVREL_TRY(walkToControlSocketFolder(folder, user));  // what was made passes the same rule
    if (!way.missing.empty()) {
      return fail(Error::wrap("create control socket directory", Error::fromErrno("mkdir", toMake, ENOENT)));
    }
  }
  TOVREL_TRYV(hardenControlSocketFolder(way.reached, user));
  // Bound where the walk ended, so that no link on the way is read again.
  const std::string socketPath = base::joinPath(way.reached, base::baseName(path));
  TOVREL_TRYV(prepareControlSocketPath(socketPath, path));

  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // One byte stays for the ending zero, which the zeroed addr supplies.
  if (socketPath.size() >= sizeof addr.sun_path) {
    return fail(
        Error::wrap("listen on control socket", Error("bind " + socketPath + ": socket path is too long")));
  }
  std::copy(socketPath.begin(), socketPath.end(), addr.sun_path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::wrap("listen on control socket", Error::fromErrno("socket", "", errno)));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::wrap("listen on control socket", Error::fromErrno("bind", socketPath, errno)));
  }
  // Once bound, the file exists and has to go again on failure. errno is kept first, since closing
  // and unlinking can change it.
  const auto failAfterBind = [&](const char* prefix, const char* op) {
    const int err = errno;
    fd.reset();
    ::unlink(socketPath.c_str());
    return fail(Error::wrap(prefix, Error::fromErrno(op, socketPath, err)));
  };
  if (::listen(fd.get(), SOMAXCONN) != 0) return failAfterBind("listen on control socket", "listen");
  // Until this the file has the mode the umask left; the folder's 0700 keeps other users out
  // meanwhile.
  if (::chmod(socketPath.c_str(), 0600) != 0) return failAfterBind("harden control socket", "chmod");
  return fd;
}

}  // namespace tovrel::provider
