// Stand-in for the worker roles until the worker processes are built in.
#include "agent/internal/provider/gateway/worker_main.h"

namespace tovrel::provider {

namespace {

base::Status workersUnavailable() { return base::fail("worker processes are not available in this build"); }

}  // namespace

base::Status RunManagedWorkerMain(const base::Context&, int, int) { return workersUnavailable(); }

base::Status RunConnectedWorkerMain(const base::Context&, int, int) { return workersUnavailable(); }

}  // namespace tovrel::provider
