// tovrel-install-update: installs a prepared app update as root. The desktop app runs it through
// pkexec with the prepared folder as its only argument. Nothing of its own goes to standard
// output; a failure is one line on standard error and exit status 1.
#include <cstdio>
#include <string>

#include "agent/cmd/tovrel-install-update/install.h"

namespace {

int failWith(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return failWith(std::string(tovrel::installer::kUsageText));
  auto done = tovrel::installer::install(argv[1]);
  if (!done) return failWith(done.error().text());
  return 0;
}
