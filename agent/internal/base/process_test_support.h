// What the tests of process.h share: a temporary folder, removed with what it holds.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tovrel::base::processtest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tovrel-process-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& body, mode_t mode) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << body;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace tovrel::base::processtest
