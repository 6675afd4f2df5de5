// A file replaced whole is on disk before it takes the target's name, and the folder after. This
// file's fsync and renameat stand in front of the C library's for the whole test program: they
// pass every call on, and while a test watches they also note which file each call reached.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/atomic_file.h"
#include "util/unique_fd.h"

namespace {

struct Step {
  enum Kind { sync, rename } kind;
  dev_t device;
  ino_t inode;
  bool operator==(const Step&) const = default;
};

void PrintTo(const Step& step, std::ostream* out) {
  *out << (step.kind == Step::sync ? "sync of " : "rename of ") << step.device << ":" << step.inode;
}

std::mutex steps_mutex;
std::vector<Step>* watching = nullptr;  // set while a test watches

void note(Step::Kind kind, const struct stat& status) {
  const std::lock_guard lock(steps_mutex);
  if (watching) watching->push_back({kind, status.st_dev, status.st_ino});
}

template <typename Function>
Function next_definition(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (!found) std::abort();
  return reinterpret_cast<Function>(found);
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  if (struct stat status{}; ::fstat(fd, &status) == 0) note(Step::sync, status);
  return real(fd);
}

extern "C" int renameat(int old_folder, const char* old_name, int new_folder,
                        const char* new_name) noexcept {
  static const auto real = next_definition<int (*)(int, const char*, int, const char*)>("renameat");
  if (struct stat status{}; ::fstatat(old_folder, old_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
    note(Step::rename, status);
  return real(old_folder, old_name, new_folder, new_name);
}

namespace {

namespace fs = std::filesystem;

Step step_of(Step::Kind kind, const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return {kind, status.st_dev, status.st_ino};
}

TEST(ReplacedFile, IsOnDiskBeforeItTakesTheName) {
  std::string pattern = (fs::temp_directory_path() / "qm-sync-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  util::UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const std::string_view text = "{\"a\":1}";

  std::vector<Step> steps;
  {
    const std::lock_guard lock(steps_mutex);
    watching = &steps;
  }
  const auto written = util::replace_file_at(
      folder.get(), "state.json",
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  {
    const std::lock_guard lock(steps_mutex);
    watching = nullptr;
  }
  ASSERT_TRUE(written.has_value()) << written.error().description;

  // The temporary became the target: the same file, synced, then renamed; then the folder synced.
  const std::vector<Step> expected{step_of(Step::sync, root / "state.json"),
                                   step_of(Step::rename, root / "state.json"),
                                   step_of(Step::sync, root)};
  EXPECT_EQ(steps, expected);
  fs::remove_all(root);
}

}  // namespace
