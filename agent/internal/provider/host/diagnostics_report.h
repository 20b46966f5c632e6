// The diagnostics report: a fixed sequence of titled plain-text sections about the app, the
// system, the graphics cards and their drivers, Vulkan, the graphics environment, the installed
// engines, the settings and state, the selected model, the latest engine test and app error,
// and the end of the agent's log; redacted (with the node token) before it leaves. Building it
// never fails: what cannot be gathered shows as text in its section. Several reports may be
// built at once; each works on its own inputs and shares nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/provider/common/host_types.h"
#include "agent/internal/provider/host/diagnostic_runner.h"
#include "agent/internal/provider/host/driver_checks.h"

namespace tovrel::provider {

inline constexpr std::chrono::seconds kDiagnosticsBudget{35};
inline constexpr size_t kDiagnosticLogTailBytes = 65536;
inline constexpr size_t kDiagnosticLogTailLines = 60;

// One configured service as the report shows it.
struct DiagnosticService {
  std::string sourceType;
  std::string modelKey;
  std::string backendModel;
  int64_t contextSize = 0;
  bool enabled = false;
};

// One graphics device the host offers (key, name, memory in bytes, problem).
struct DiagnosticDevice {
  std::string key;
  std::string name;
  int64_t memoryBytes = 0;
  std::string problem;
};

struct DiagnosticEngineTest {
  std::optional<std::chrono::system_clock::time_point> at;
  std::string phase;
  std::string engine;
  std::string device;
  std::string message;
};

struct DiagnosticAppError {
  std::optional<std::chrono::system_clock::time_point> at;
  std::string code;
  std::string message;
};

// What the report reads of the agent, copied before the report runs any program.
struct DiagnosticsInputs {
  std::string version;         // the agent's version
  std::string stateDirectory;  // holds backends/ and agent.log
  std::string compute;         // the settings' compute choice
  HardwareInfo hardware;
  std::vector<DiagnosticService> services;
  // From the state snapshot.
  std::string engine;
  std::string engineDevice;
  std::string engineNote;
  std::string accelerator;
  std::vector<DiagnosticDevice> devices;
  std::optional<DiagnosticEngineTest> engineTest;
  std::optional<DiagnosticAppError> lastError;
  std::chrono::system_clock::time_point now;
};

// The whole report under a budget of 35 seconds (or less with ctx), every program run through
// probe. nodeToken is asked once, at the very end, for the literal that redaction removes.
std::string diagnosticsReport(const base::Context& ctx, const DiagnosticsInputs& inputs,
                              const std::function<std::string()>& nodeToken,
                              const DiagnosticProbe& probe = runDiagnosticCommand);

// One section: "== title ==\nbody\n\n", the body trimmed, "(nothing)" when that leaves nothing.
std::string diagnosticSectionText(const DiagnosticSection& section);

// The pieces of the report, each described in the .cpp.
std::string systemDescription(const base::Context& ctx, const DiagnosticProbe& probe);
std::string vulkanDrivers();
std::string icdLibrary(const std::string& path);
std::string diagnosticEnvironment();
std::string engineDevices(const base::Context& ctx, const std::string& stateDirectory,
                          const DiagnosticProbe& probe);
std::string readDiagnosticLogTail(const std::string& path);
// "[{key name memory problem} ...]"
std::string diagnosticDeviceList(const std::vector<DiagnosticDevice>& devices);

}  // namespace tovrel::provider
