// What the tests share: fresh temp folders, whole-file reads and writes, and
// running a program as a child with its output captured.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace imgunpack::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at
// the end of the test. `Enter` makes it the working directory until then.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void Enter();
  // Lets an unprivileged user in, for tests that drop root.
  void OpenToEveryone() const;

 private:
  std::string path_;
  std::string previous_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
std::vector<std::string> ListFolder(const std::string& path);  // sorted, no . and ..

struct TRunResult {
  int exitStatus = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  long maxRssKib = 0;
};

struct TRunOptions {
  std::string cwd;
  std::vector<std::string> args;  // after argv[0]
  // Where standard output goes: captured through a pipe by default.
  enum class TStdout {
    kPipe,
    kClosed,
    kDevFull,
    kPty,
    kSameAsStderr,
    kPipeClosedEarly
  } out = TStdout::kPipe;
  bool closeStdin = false;
  bool closeStderr = false;
  // Runs in the child just before exec (limits, dropping privileges): system
  // calls only, since it runs between the fork and the exec.
  std::function<void()> inChild;
  std::vector<std::string> env;  // NAME=VALUE, in place of the inherited value
};

TRunResult RunProgram(const std::string& program, const TRunOptions& options);

// The built imgunpack.
std::string ImgunpackPath();
// The built imgpack, and a run of it in `cwd` with `args`.
std::string ImgpackPath();
TRunResult RunImgpack(const std::string& cwd, std::vector<std::string> args);
// The same with every option of a run (cwd and args included).
TRunResult RunImgpack(TRunOptions options);
// Runs imgunpack in `cwd`, standard output on a pipe.
TRunResult RunImgunpack(const std::string& cwd, TRunOptions options = {});
// Runs imgunpack as the unprivileged "nobody" (when running as root), from a
// copy that such a user may execute wherever the build folder is.
TRunResult RunImgunpackUnprivileged(const std::string& cwd, TRunOptions options = {});
// The same for imgpack, with `args`.
TRunResult RunImgpackUnprivileged(const std::string& cwd, std::vector<std::string> args);

// Drops to the unprivileged "nobody" when running as root (for permission
// cases, which root bypasses). Call in the child.
void DropPrivilegesInChild();
bool IsRoot();

// A program from Debian's packages that a test needs; missing in CI is a
// failure, elsewhere the test is skipped.
std::optional<std::string> FindTool(const std::string& path);

}  // namespace imgunpack::testing
