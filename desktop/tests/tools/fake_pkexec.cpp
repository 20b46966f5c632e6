// A stand-in for pkexec in the update driver's tests. It appends its arguments to FAKE_PKEXEC_ARGS
// (one line, separated by spaces) and then, by FAKE_PKEXEC_MODE: cancel exits 126; fail writes
// 1,000 "é" to standard error and exits 1; flood writes 8 MiB to standard output and 8 MiB to
// standard error and exits 2; ok (default) exits 0.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

static void writeAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

int main(int argc, char** argv) {
  if (const char* log = std::getenv("FAKE_PKEXEC_ARGS")) {
    std::ofstream out(log, std::ios::app);
    for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
    out << "\n";
  }
  const char* m = std::getenv("FAKE_PKEXEC_MODE");
  const std::string mode = m ? m : "ok";
  if (mode == "cancel") return 126;
  if (mode == "fail") {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xC3\xA9";
    writeAll(2, s);
    return 1;
  }
  if (mode == "flood") {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) {
      writeAll(1, chunk);
      writeAll(2, chunk);
    }
    writeAll(2, "installer failed at the end");
    return 2;
  }
  return 0;
}
