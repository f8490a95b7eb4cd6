// A temporary folder for one test, and writing a file into it. Used by test
// executables only.
#pragma once

#include <filesystem>
#include <string_view>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with
// everything in it at the end of the scope (also when the test fails).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing the file; a test failure when it
// cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace test_support
