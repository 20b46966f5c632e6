// What outside programs print, as the diagnostics report cuts and filters it (every driver
// check, its summary and the kernel-log fallback), and the service's reply to a support upload.
// The first byte chooses which runs fail; the rest is every program's output and the reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/base/text.h"
#include "agent/internal/provider/host/diagnostic_runner.h"
#include "agent/internal/provider/host/driver_checks.h"
#include "agent/internal/provider/host/redact.h"
#include "agent/internal/provider/host/support_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel;
  using namespace tovrel::provider;
  if (size == 0) return 0;
  const uint8_t failing = data[0];
  const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<DriverCheck> checks = driverCheckTable();
  for (size_t i = 0; i < checks.size(); ++i) {
    checks[i].result = {checks[i].command, output, std::nullopt};
    if ((failing >> (i % 8)) & 1) checks[i].result.err = base::Error("exit status 1");
  }
  DiagnosticProbe dmesg = [&](const base::Context&, const std::string& name,
                              const std::vector<std::string>&) {
    return DiagnosticResult{name, output, std::nullopt};
  };
  HardwareInfo hardware{
      "linux", "amd64", {{"nvidia", "10de", "2504", "", (failing & 1) ? "nouveau" : "", "", 0}}};
  const DiagnosticResult query{"nvidia-smi", output,
                               (failing & 2) ? std::optional(base::Error("x")) : std::nullopt};
  for (const DiagnosticSection& s :
       driverCheckSections(base::Context::background(), hardware, query, checks, dmesg)) {
    if (s.title.empty()) std::abort();
  }
  (void)displayControllerLines(output);
  (void)firstLines(output, 3);
  (void)lastLines(output, 60);

  const std::string redacted = redactDiagnostic(output, {"secret"});
  if (!base::validUTF8(redacted) || redacted.size() > kRedactedTextLimit) std::abort();
  if (auto id = supportReceiptID(output); id && !validSupportReceiptID(*id)) std::abort();
  return 0;
}
