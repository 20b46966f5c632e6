// How a worker process gets its executor: the worker-side executor interface (`WorkerExecutor`,
// with the sink it answers through) lives beside the executors themselves; the worker builds one
// from its bootstrap config with a factory. Factories are called once, on the worker's main
// thread.
#pragma once

#include <functional>
#include <memory>

#include "agent/internal/base/error.h"
#include "agent/internal/provider/worker/backend_relay.h"
#include "agent/internal/provider/workerproto/worker_protocol.h"

namespace tovrel::provider {

// Builds the executor of a worker from its bootstrap config; its error ends the worker.
using WorkerExecutorFactory =
    std::function<base::Result<std::shared_ptr<WorkerExecutor>>(const WorkerBackendConfig& config)>;

// The product's executors: the managed one in front of the agent's engine, the connected one in
// front of a person's own server.
base::Result<std::shared_ptr<WorkerExecutor>> managedWorkerExecutor(const WorkerBackendConfig& config);
base::Result<std::shared_ptr<WorkerExecutor>> connectedWorkerExecutor(const WorkerBackendConfig& config);

}  // namespace tovrel::provider
