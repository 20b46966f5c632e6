// Entry functions of the two worker roles of the agent's executable: the managed worker (payload
// decryption in front of the agent's own engine) and the connected worker (in front of a person's
// own loopback server). Each reads its protocol from inFd and writes it to outFd until its
// context ends or the parent closes the pipe. Called once per process from main.
#pragma once

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace tovrel::provider {

base::Status RunManagedWorkerMain(const base::Context& ctx, int inFd, int outFd);
base::Status RunConnectedWorkerMain(const base::Context& ctx, int inFd, int outFd);

}  // namespace tovrel::provider
