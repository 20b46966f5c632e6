// The engine self-test: the built-in diagnostic model, the short completion request that proves
// the engine generates text, and the file that keeps the last result. The test itself runs as a
// method of the controller (engine_test.cpp). Functions here are stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/provider/controlproto/snapshot.h"
#include "agent/internal/provider/engine/engine_process.h"
#include "agent/internal/provider/models/catalog.h"

namespace tovrel::provider {

inline constexpr std::string_view kEngineTestFile = "engine-test.json";
inline constexpr std::string_view kDiagnosticModelFolder = "diagnostic-model";
inline constexpr size_t kEngineTestMessageLimit = 2000;
inline constexpr size_t kEngineProbeBodyLimit = 16384;
inline constexpr std::chrono::seconds kEngineProbeLimit{45};
inline constexpr int kEngineTestGPULayers = 99;
inline constexpr int64_t kEngineTestContextSize = 512;

inline constexpr std::string_view kEngineTestRunning = "running";
inline constexpr std::string_view kEngineTestPassed = "passed";
inline constexpr std::string_view kEngineTestFailed = "failed";
inline constexpr std::string_view kEngineTestCancelled = "cancelled";

inline constexpr std::string_view kEngineTestDownloading = "Downloading and checking the small test model…";
inline constexpr std::string_view kEngineTestLoading = "Loading the test model on the selected device…";
inline constexpr std::string_view kEngineTestGenerating = "Generating a short test response…";
inline constexpr std::string_view kEngineTestPassedMessage =
    "The small model loaded and generated text. Its engine was closed and memory released. This does not "
    "test a larger model or Tovrel sharing.";
inline constexpr std::string_view kEngineTestStopped =
    "Test stopped. Its engine was closed and memory released.";
inline constexpr std::string_view kEngineTestBusy =
    "Stop sharing or finish the current test before testing the engine.";

// The exact request body of the completion probe (75 bytes).
inline constexpr std::string_view kEngineProbeBody =
    R"({"prompt":"Once upon a time","max_tokens":8,"temperature":0,"stream":false})";

// The small public model that the self-test downloads into "diagnostic-model".
const CatalogModelArtifact& diagnosticModelArtifact();

// POST <base URL>/completions with the probe body through a loopback-only client, within limit.
// Errors are the person's sentences: no answer, "HTTP <status>", an invalid (or too large) body,
// or no generated text.
base::Status probeEngineCompletion(const base::Context& ctx, const Backend& engine,
                                   std::chrono::milliseconds limit = kEngineProbeLimit);

// The status as compact JSON in engine-test.json (mode 0600), written to "engine-test.json.tmp"
// and renamed over the file only when the write succeeded.
base::Status writeEngineTestFile(const std::string& stateDirectory, const EngineTestStatus& status);

}  // namespace tovrel::provider
