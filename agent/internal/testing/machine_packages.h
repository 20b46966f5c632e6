// For the test programs that run the package tools as root: a guard that the machine's own package
// database still says the same of tovrel-provider after the program's tests as before them. Those
// tests install, upgrade and purge only in disposable roots; a test that reached the machine's own
// dpkg (a developer's installed app upgraded to a test package, say) fails the program.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tovrel::testing {

// What the machine's dpkg says of tovrel-provider: the output and exit status of
// `dpkg-query --show` (status and version), and the identity of the package's file list, which
// dpkg writes anew on every install of the package, a reinstall of the same version included.
std::string machinePackageState();

// A GoogleTest environment that records machinePackageState() before the program's tests and
// fails the program when it differs afterwards. Register it once per program:
//   ::testing::AddGlobalTestEnvironment(new MachinePackageGuard);
class MachinePackageGuard : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::string before_;
};

}  // namespace tovrel::testing
