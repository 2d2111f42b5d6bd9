// Fuzz target for the resolution of output names beneath the working folder.
//
// From the input it builds a small tree in a fresh temp folder (folders,
// files, FIFOs, links whose targets are drawn from ".", "..", names of the
// tree, absolute paths and loops) and a stored name, then creates the name
// twice, in two copies of the tree: once with openat2 and once with the walk
// that stands in for it where the kernel has none (openat2 made to say
// ENOSYS through the seam). It asserts that both give the same outcome; that
// the file the output's handle holds is found beneath the folder, under one
// name, the same in both copies; that nothing outside the folder changed;
// and that no descriptor is left open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "names/output_name.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "platform/posix_files.h"
#include "tools/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// Reads the input a byte at a time; past its end every byte is 0.
struct TInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t Next() { return at < size ? data[at++] : 0; }
  bool Done() const { return at >= size; }
};

const char* const kParts[] = {"a", "b", "c", "d"};
const char* const kTargets[] = {".",    "..", "../..", "a",          "b",    "a/b",   "b/c",
                                "/tmp", "/",  "a/..",  "../outside", "self", "./a/.", "c/"};

struct TNode {
  int kind;  // 0 folder, 1 file, 2 FIFO, 3 link
  std::string path;
  std::string target;
};

std::vector<TNode> TreeFrom(TInput& in) {
  std::vector<TNode> nodes;
  const int count = in.Next() % 7;
  for (int k = 0; k < count; ++k) {
    TNode node;
    node.kind = in.Next() % 4;
    // Under the root or under an earlier folder or link.
    const std::uint8_t parent = in.Next();
    std::string at;
    if (!nodes.empty() && (parent & 1) != 0) at = nodes[(parent >> 1) % nodes.size()].path + "/";
    node.path = at + kParts[in.Next() % 4];
    if (node.kind == 3) {
      const std::uint8_t t = in.Next();
      node.target = t == 255 ? node.path.substr(node.path.rfind('/') + 1) : kTargets[t % 14];
    }
    nodes.push_back(node);
  }
  return nodes;
}

std::string NameFrom(TInput& in) {
  static const char kAlphabet[] = {'a', 'b', 'c', 'd', '/', '.', '\\', 'x'};
  std::string name;
  const int length = 1 + in.Next() % 12;
  for (int k = 0; k < length; ++k) name.push_back(kAlphabet[in.Next() % 8]);
  return name;
}

// Plants the tree in `root`; what cannot be made there (a parent that is a
// file, say) is left out, the same in every copy.
void Plant(const std::string& root, const std::vector<TNode>& nodes) {
  for (const TNode& n : nodes) {
    const std::string at = root + "/" + n.path;
    switch (n.kind) {
      case 0:
        (void)::mkdir(at.c_str(), 0755);
        break;
      case 1:
        if (const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644); fd >= 0) {
          (void)::write(fd, "old", 3);
          ::close(fd);
        }
        break;
      case 2:
        (void)::mkfifo(at.c_str(), 0644);
        break;
      default:
        (void)::symlink(n.target.c_str(), at.c_str());
        break;
    }
  }
}

// Calls `visit` for everything below `root`, depth first in name order,
// links unfollowed, with its path below the folder ("/a/b").
void Walk(const std::string& root, const std::string& relative,
          const std::function<void(const std::string&, const struct stat&)>& visit) {
  DIR* dir = ::opendir((root + relative).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = relative + "/" + name;
    struct stat st {};
    if (::lstat((root + path).c_str(), &st) != 0) continue;
    visit(path, st);
    if (S_ISDIR(st.st_mode)) Walk(root, path, visit);
  }
}

// Everything below a folder, as "path mode size" lines.
std::string Describe(const std::string& root) {
  std::string out;
  Walk(root, "", [&](const std::string& path, const struct stat& st) {
    out += path + " " + std::to_string(st.st_mode) + " " +
           std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0) + "\n";
  });
  return out;
}

// Every name beneath `root` of the file (dev, ino), relative to it ("a/b").
std::vector<std::string> PathsOf(const std::string& root, dev_t dev, ino_t ino) {
  std::vector<std::string> out;
  Walk(root, "", [&](const std::string& path, const struct stat& st) {
    if (st.st_dev == dev && st.st_ino == ino) out.push_back(path.substr(1));
  });
  return out;
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

int MissingOpenat2(const char*, int, mode_t) {
  errno = ENOSYS;
  return -1;
}

struct TOutcome {
  bool created = false;
  std::string why;
  std::string where;  // the created file's path, relative to the folder
};

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

TOutcome CreateIn(const std::string& root, const std::string& name, bool walk) {
  TOutcome outcome;
  if (::chdir(root.c_str()) != 0) Fail("chdir", root);
  const imgunpack::platform::TSyscalls saved = imgunpack::platform::Syscalls();
  if (walk) imgunpack::platform::Syscalls().openBeneath = MissingOpenat2;
  imgunpack::platform::TOutputFile file;
  outcome.created = imgunpack::platform::CreateOutput(name, nullptr, file, outcome.why);
  imgunpack::platform::Syscalls() = saved;
  if (outcome.created) {
    // Which file it is: the one its handle holds, found by its identity
    // beneath the folder once finished (a new file beside an existing one
    // is in its place by then); never guessed from descriptor numbers,
    // which the walk's own folders take too.
    struct stat st {};
    if (::fstat(imgunpack::platform::Fd(file.File()), &st) != 0) Fail("fstat", name);
    std::string why;
    if (imgunpack::platform::FinishOutput(file, why) != imgunpack::platform::TFinishResult::kDone)
      Fail("the output could not be finished", why);
    const std::vector<std::string> found = PathsOf(root, st.st_dev, st.st_ino);
    if (found.size() != 1) {
      Fail("the created file is not one file beneath the folder",
           "name: " + name + "\nfound " + std::to_string(found.size()) + " times\ntree:\n" +
               Describe(root));
    }
    outcome.where = found.front();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  imgunpack::fuzz::KeepTheFuzzersHandlers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TInput in{data, size};
  const std::vector<TNode> nodes = TreeFrom(in);
  const std::string name = NameFrom(in);
  // The rules every host shares come first, as they do in the writer: what
  // they refuse never reaches a resolution.
  if (!imgunpack::RefuseOutputName(name).empty()) return 0;

  std::string pattern = imgunpack::fuzz::TempRoot() + "/imgunpack-fuzz-names-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp", "");
  const std::string top = pattern;
  const std::string outside = top + "/outside";
  (void)::mkdir(outside.c_str(), 0755);
  if (const int fd = ::open((outside + "/o.bmp").c_str(), O_WRONLY | O_CREAT, 0644); fd >= 0) {
    (void)::write(fd, "sentinel", 8);
    ::close(fd);
  }
  const std::string kernel = top + "/kernel", walked = top + "/walk";
  (void)::mkdir(kernel.c_str(), 0755);
  (void)::mkdir(walked.c_str(), 0755);
  Plant(kernel, nodes);
  Plant(walked, nodes);
  const std::string outsideBefore = Describe(outside);
  const std::string cwd = fs::current_path().string();
  const int descriptors = OpenDescriptors();

  const TOutcome a = CreateIn(kernel, name, false);
  const TOutcome b = CreateIn(walked, name, true);
  if (::chdir(cwd.c_str()) != 0) Fail("chdir", cwd);

  if (a.created != b.created || a.why != b.why || a.where != b.where) {
    Fail("openat2 and the walk disagree",
         "name: " + name + "\nopenat2: " + (a.created ? "created " + a.where : a.why) + "\nwalk: " +
             (b.created ? "created " + b.where : b.why) + "\ntree:\n" + Describe(kernel));
  }
  if (Describe(kernel) != Describe(walked)) {
    Fail("the two trees differ afterwards", Describe(kernel) + "---\n" + Describe(walked));
  }
  if (Describe(outside) != outsideBefore) Fail("something outside changed", name);
  if (OpenDescriptors() != descriptors) Fail("a descriptor was left open", name);
  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
