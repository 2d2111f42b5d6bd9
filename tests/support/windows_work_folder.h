// What the Windows tests share: a fresh working folder and whole-file reads
// and writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace imgunpack::testing {

namespace fs = std::filesystem;

// A fresh folder that is the working directory for the test's lifetime.
class TWorkFolder {
 public:
  TWorkFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("imgunpack-test-" + std::to_string(random()));
    fs::create_directories(path_);
    previous_ = fs::current_path();
    fs::current_path(path_);
  }
  ~TWorkFolder() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_, previous_;
};

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace imgunpack::testing
