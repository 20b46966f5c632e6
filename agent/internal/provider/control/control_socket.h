// The control socket's file: a Unix stream socket in a folder that no other user can change, nor
// any folder on the way to it (the rule OpenSSH applies to the files it trusts). Stateless.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/files.h"

namespace tovrel::provider {

// Where a walk from the root towards a folder ends: the deepest folder that exists, every link
// on the way resolved, and the names below it that are still to be made.
struct ControlSocketFolder {
  std::string reached;
  std::vector<std::string> missing;
};

// Walks from the root to folder one name at a time (a relative folder from the working folder),
// looking at each name without following it. Every folder on the way must belong to `user` or to
// root and be writable by nobody else, unless it is root's and sticky (as /tmp is); a link on the
// way must belong to `user` or to root, and is followed. The folder itself is not judged here.
// Errors, each "harden control socket directory: " and the cause: "<folder> belongs to another
// user", "<folder> is writable by other users", "<link> is a link of another user", or the failed
// look-up ("lstat <path>: ...").
base::Result<ControlSocketFolder> walkToControlSocketFolder(const std::string& folder, uid_t user);

// Listens on a Unix stream socket at path for the agent's `user`. Before anything is removed or
// made, the way to the socket's folder passes the walk above; missing folders are then made with
// mode 0700 and walked again; the folder must belong to `user` and gets mode 0700, also when it
// existed; a socket left there is removed, anything else at path refused; the socket gets mode
// 0600. Errors: the walk's, "harden control socket directory: <folder> belongs to another user",
// "create control socket directory: ...", "control socket path exists and is not a socket:
// <path>", "listen on control socket: ...", "harden control socket: ...".
base::Result<base::UniqueFd> listenControlSocket(const std::string& path, uid_t user);

}  // namespace tovrel::provider
