#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace imgunpack::testing {

TTempDir::TTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/imgunpack-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TTempDir::~TTempDir() {
  if (!previous_.empty()) (void)::chdir(previous_.c_str());
  std::error_code ignored;
  // Make everything removable again after chmod tests.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

void TTempDir::Enter() {
  char cwd[PATH_MAX];
  if (previous_.empty() && ::getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
  if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

void TTempDir::OpenToEveryone() const { ::chmod(path_.c_str(), 0777); }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TRunResult RunProgram(const std::string& program, const TRunOptions& options) {
  using TStdout = TRunOptions::TStdout;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int ptyMaster = -1, ptySlave = -1;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.out == TStdout::kPipe || options.out == TStdout::kPipeClosedEarly) {
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  if (options.out == TStdout::kPty) {
    if (::openpty(&ptyMaster, &ptySlave, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty");
    }
    struct termios tio {};
    ::tcgetattr(ptySlave, &tio);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes as written, no CR added
    ::tcsetattr(ptySlave, TCSANOW, &tio);
  }
  if (options.out == TStdout::kPipeClosedEarly) {
    ::close(outPipe[0]);
    outPipe[0] = -1;
  }
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  // The extra variables replace those of the same name.
  std::vector<std::string> envStrings = options.env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced =
        std::any_of(options.env.begin(), options.env.end(), [&](const std::string& extra) {
          const auto eq = extra.find('=');
          return entry.substr(0, entry.find('=')) == std::string_view(extra).substr(0, eq);
        });
    if (!replaced) envStrings.emplace_back(entry);
  }

  // Made before the fork: the child of a process with other threads (tests
  // that run programs side by side) may not allocate, since another thread
  // can hold the allocator's lock at the fork, and the child would wait for
  // it forever. From the fork to the exec it makes system calls only.
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::dup2(errPipe[1], 2);
    switch (options.out) {
      case TStdout::kPipe:
      case TStdout::kPipeClosedEarly:
        ::dup2(outPipe[1], 1);
        break;
      case TStdout::kClosed:
        ::close(1);
        break;
      case TStdout::kDevFull: {
        const int fd = ::open("/dev/full", O_WRONLY);
        ::dup2(fd, 1);
        ::close(fd);
        break;
      }
      case TStdout::kPty:
        ::setsid();
        ::dup2(ptySlave, 1);
        ::close(ptySlave);
        ::close(ptyMaster);
        break;
      case TStdout::kSameAsStderr:
        ::dup2(errPipe[1], 1);
        break;
    }
    if (options.closeStdin) ::close(0);
    if (options.closeStderr) ::close(2);
    if (options.inChild) options.inChild();
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (ptySlave >= 0) ::close(ptySlave);
  TRunResult result;
  // Both streams are read together so neither pipe can fill and stall the child.
  std::vector<pollfd> fds;
  const int outFd = options.out == TStdout::kPty ? ptyMaster : outPipe[0];
  if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
  fds.push_back({errPipe[0], POLLIN, 0});
  // Read until both streams end, or until the child has ended and nothing is
  // left to read: a program may leave helpers behind that hold its output
  // open (wine's services do), and they would keep it from ending.
  int status = 0;
  struct rusage usage {};
  bool ended = false;
  while (!fds.empty()) {
    const int ready = ::poll(fds.data(), fds.size(), ended ? 0 : 100);
    if (ready == 0) {
      if (ended) break;
      ended = ::wait4(pid, &status, WNOHANG, &usage) == pid;
      continue;
    }
    for (std::size_t k = 0; k < fds.size();) {
      if (fds[k].revents == 0) {
        ++k;
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[k].fd == errPipe[0] ? result.err : result.out)
            .append(buf, static_cast<std::size_t>(n));
        ++k;
      } else if (n < 0 && errno == EINTR) {
        ++k;
      } else {
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
  if (!ended) ::wait4(pid, &status, 0, &usage);
  result.maxRssKib = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  ::close(errPipe[0]);
  if (outPipe[0] >= 0) ::close(outPipe[0]);
  if (ptyMaster >= 0) ::close(ptyMaster);
  return result;
}

// The end-to-end suite runs this build's imgunpack, or another one named in
// IMGUNPACK_TEST_BINARY (another build of the same tree: the portable POSIX
// paths, a cross-built ARM64 binary), through IMGUNPACK_TEST_RUNNER when one
// is named (an emulator, qemu-aarch64-static).
std::string ImgunpackPath() {
  const char* other = std::getenv("IMGUNPACK_TEST_BINARY");
  return other != nullptr && *other != '\0' ? other : IMGUNPACK_BINARY;
}

// Runs `program` directly, or as the runner's argument.
TRunResult RunBuilt(const std::string& program, TRunOptions options) {
  const char* runner = std::getenv("IMGUNPACK_TEST_RUNNER");
  if (runner == nullptr || *runner == '\0') return RunProgram(program, options);
  options.args.insert(options.args.begin(), program);
  return RunProgram(runner, options);
}

std::string ImgpackPath() {
  const char* other = std::getenv("IMGPACK_TEST_BINARY");
  return other != nullptr && *other != '\0' ? other : IMGPACK_BINARY;
}

TRunResult RunImgpack(const std::string& cwd, std::vector<std::string> args) {
  TRunOptions options;
  options.cwd = cwd;
  options.args = std::move(args);
  return RunBuilt(ImgpackPath(), options);
}

TRunResult RunImgunpack(const std::string& cwd, TRunOptions options) {
  options.cwd = cwd;
  return RunBuilt(ImgunpackPath(), options);
}

namespace {

// A copy of a built program in a folder everyone may enter, made once for
// the whole test run, for the cases that drop root wherever the build is.
std::string CopyForEveryone(const std::string& program, const char* name) {
  static TTempDir folder;
  folder.OpenToEveryone();
  const std::string path = folder / name;
  std::filesystem::copy_file(program, path);
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace

TRunResult RunImgunpackUnprivileged(const std::string& cwd, TRunOptions options) {
  static const std::string copy = CopyForEveryone(ImgunpackPath(), "imgunpack");
  options.cwd = cwd;
  options.inChild = DropPrivilegesInChild;
  return RunBuilt(copy, options);
}

TRunResult RunImgpack(TRunOptions options) { return RunBuilt(ImgpackPath(), options); }

TRunResult RunImgpackUnprivileged(const std::string& cwd, std::vector<std::string> args) {
  static const std::string copy = CopyForEveryone(ImgpackPath(), "imgpack");
  TRunOptions options;
  options.cwd = cwd;
  options.args = std::move(args);
  options.inChild = DropPrivilegesInChild;
  return RunBuilt(copy, options);
}

bool IsRoot() { return ::geteuid() == 0; }

void DropPrivilegesInChild() {
  if (::geteuid() != 0) return;
  const gid_t nogroup = 65534;
  if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
}

std::optional<std::string> FindTool(const std::string& path) {
  if (::access(path.c_str(), X_OK) == 0) return path;
  return std::nullopt;
}

}  // namespace imgunpack::testing
