// For tests only: a private temporary folder that builds small file trees (sysfs copies, fake
// programs) and is removed with everything in it when the object goes away. One test owns it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tovrel::provider::testtree {

class FixtureTree {
 public:
  FixtureTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovrel-fixture-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~FixtureTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes a file (folders made as needed) and returns its full path.
  std::string write(std::string_view rel, std::string_view content, mode_t mode = 0644) const {
    std::string full = path(rel);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    ::chmod(full.c_str(), mode);
    return full;
  }
  // An executable shell script.
  std::string script(std::string_view rel, std::string_view body) const {
    return write(rel, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  }
  std::string mkdir(std::string_view rel) const {
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }
  // A symbolic link at rel pointing to target (taken as is).
  void link(std::string_view rel, const std::string& target) const {
    std::string full = path(rel);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::filesystem::create_symlink(target, full);
  }
  std::string read(std::string_view rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string root_;
};

}  // namespace tovrel::provider::testtree
