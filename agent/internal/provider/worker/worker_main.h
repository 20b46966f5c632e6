// Entry functions of the two worker roles of the agent's executable: the managed worker (payload
// decryption in front of the agent's own engine) and the connected worker (in front of a person's
// own loopback server). Each hardens the process, reads its bootstrap from inFd, builds its
// executor, answers with its hello on outFd and then serves requests until the input ends.
// Called once per process from main.
#pragma once

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/provider/worker/worker_executor.h"
#include "agent/internal/provider/workerproto/worker_protocol.h"

namespace tovrel::provider {

// Nothing when the input ended cleanly; otherwise the reason the worker stops (the process then
// exits with status 1, with the text on standard error, which the agent does not read).
base::Status RunManagedWorkerMain(const base::Context& ctx, int inFd, int outFd);
base::Status RunConnectedWorkerMain(const base::Context& ctx, int inFd, int outFd);

// The worker after its hardening, with the executor that factory builds from the bootstrap:
// bootstrap, executor, check, hello, then the requests until the input ends, a message is
// refused or ctx ends, all on one event loop on the calling thread (its input read, the engine
// calls made and its output written there without blocking). Running requests are cancelled
// when it returns, and given a short while to end and be written.
base::Status serveWorkerProcess(const base::Context& ctx, WorkerKind kind, int inFd, int outFd,
                                const WorkerExecutorFactory& factory);

}  // namespace tovrel::provider
