/*
 * Builds a text snapshot of one package's state in dpkg, which the guard takes before and after
 * the program's tests and compares as plain strings. A query that cannot run is written into the
 * text instead of being returned as an error, so both snapshots exist either way.
 */
#include "agent/internal/testing/machine_packages.h"

#include <sys/stat.h>

#include "agent/internal/base/process.h"

namespace tovrel::testing {

std::string machinePackageState() {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(60));
  base::ProcessSpec spec;
  spec.path = "/usr/bin/dpkg-query";
  spec.argv = {"dpkg-query", "--show", "--showformat=${Package} ${db:Status-Abbrev} ${Version}\n",
               "tovrel-provider"};
  // The C locale keeps dpkg-query's messages untranslated, whatever the machine's own language
  // settings.
  spec.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  std::string state = "dpkg-query: ";
  auto run = base::runCommand(ctx, std::move(spec));
  if (run) {
    state += run->status.describe() + "\n" + run->stdoutText + run->stderrText;
  } else {
    state += run.error().text() + "\n";
  }
  struct stat st = {};
  if (::stat("/var/lib/dpkg/info/tovrel-provider.list", &st) == 0) {
    state += "file list: inode " + std::to_string(st.st_ino) + ", changed " +
             std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
  } else {
    state += "file list: none\n";
  }
  return state;
}

void MachinePackageGuard::SetUp() { before_ = machinePackageState(); }

void MachinePackageGuard::TearDown() {
  // Both snapshots need the same format, since one differing character fails the program.
  const std::string after = machinePackageState();
  EXPECT_EQ(after, before_) << "the tests changed this machine's own installed tovrel-provider";
}

}  // namespace tovrel::testing
