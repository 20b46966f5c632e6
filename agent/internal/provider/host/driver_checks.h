// The Linux graphics-driver checks of the diagnostics report: nine outside programs (kernel,
// display controllers, loaded modules, the NVIDIA module, Secure Boot, DKMS, driver packages,
// the NVIDIA memory report, kernel messages) run at the same time, each into its own slot, and
// become nine report sections after a summary of what their results do and do not prove.
// Each report works on a fresh copy of the check table; the functions share no state and are
// safe to call from several threads at once (the probe must be too).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/provider/common/host_types.h"
#include "agent/internal/provider/host/diagnostic_runner.h"

namespace tovrel::provider {

// One titled section of the diagnostics report.
struct DiagnosticSection {
  std::string title;
  std::string body;
  bool operator==(const DiagnosticSection&) const = default;
};

// One driver check: its section title, the program and its arguments, and the run's result.
struct DriverCheck {
  std::string title;
  std::string command;
  std::vector<std::string> args;
  DiagnosticResult result;
};

inline constexpr std::string_view kDriverSummaryTitle = "What the NVIDIA checks establish";

// A fresh copy of the nine checks, in table order, with their arguments and no results.
std::vector<DriverCheck> driverCheckTable();

// Runs every check through probe under ctx, one task each, and waits for all of them; each task
// writes only its own check's result. `alongside`, when given, runs on the calling thread while
// the checks run (the report's own NVIDIA query, which needs no check's result).
void runDriverChecks(const base::Context& ctx, std::vector<DriverCheck>& checks, const DiagnosticProbe& probe,
                     const std::function<void()>& alongside = {});

// The ten sections from finished checks: the summary, then one per check in table order with
// its filtered output, fixed sentences and, for the kernel messages, the dmesg fallback (run now
// through probe when journalctl failed or found no entries).
std::vector<DiagnosticSection> driverCheckSections(const base::Context& ctx, const HardwareInfo& hardware,
                                                   const DiagnosticResult& nvidiaQuery,
                                                   const std::vector<DriverCheck>& checks,
                                                   const DiagnosticProbe& probe);

// runDriverChecks on a fresh table, then driverCheckSections.
std::vector<DiagnosticSection> linuxDriverDiagnostics(const base::Context& ctx, const HardwareInfo& hardware,
                                                      const DiagnosticResult& nvidiaQuery,
                                                      const DiagnosticProbe& probe);

// The summary's paragraphs for the NVIDIA query, the first NVIDIA card's driver, the module
// check and the Secure Boot check, joined with an empty line.
std::string nvidiaDiagnosticSummary(const HardwareInfo& hardware, const DiagnosticResult& nvidiaQuery,
                                    const DiagnosticResult& moduleCheck,
                                    const DiagnosticResult& secureBootCheck);

// The display controllers of an "lspci -nnk" listing with their indented detail lines (and the
// program's own "lspci:" messages), blocks separated by an empty line; "" when there is none.
std::string displayControllerLines(std::string_view text);

}  // namespace tovrel::provider
