// Test helpers for the desktop logic: a private temporary folder, scoped environment variables,
// the paths of the fake agent and fake pkexec, and poisoning a lock on purpose.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/internal/base/files.h"
#include "desktop/src/core/poison_lock.h"

namespace tovrel::desktop::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tovrel-desktop-test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with nullopt removes) a variable for the scope; restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string tool(const std::string& name) {
  std::string path = TOVREL_BIN_DIR;
  path += '/';
  path += name;
  return path;
}

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  return base::readFileBounded(path, 64 << 20).value_or("");
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Marks the lock poisoned the way a failure would: an exception unwinding through its guard.
template <class T>
void poison(PoisonLock<T>& lock) {
  try {
    auto g = lock.lock();
    throw std::runtime_error("unexpected");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace tovrel::desktop::testing
