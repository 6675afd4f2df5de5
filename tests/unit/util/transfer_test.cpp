// Bytes handed between processes and files written whole: bounded, private while unfinished,
// and tidy after a writer that died.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/atomic_file.h"
#include "util/memfd.h"
#include "util/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using util::UniqueFd;

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-transfer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::expected<void, util::IoError> write(std::string_view name, std::string_view text) {
    return util::replace_file_at(
        folder_.get(), name,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root_))
      out.push_back(entry.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  fs::path root_;
  UniqueFd folder_;
};

// A sender may announce any size for a sealed memfd it made sparse: the receiver refuses
// anything past the transfer limit before it allocates a byte.
TEST(SealedMemfd, RefusesASparseTransferPastTheLimit) {
  UniqueFd fd(::memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(fd);
  const std::uint64_t tebibyte = std::uint64_t{1} << 40;
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(tebibyte)), 0);
  ASSERT_EQ(
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);
  const auto read = util::read_sealed_memfd(fd.get(), tebibyte);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), util::transfer_too_large_text(tebibyte));
  // Unsealed, read as far as the sender says it wrote: the same limit, before a byte is allocated.
  const auto prefix = util::read_memfd_prefix(fd.get(), tebibyte);
  ASSERT_FALSE(prefix.has_value());
  EXPECT_EQ(prefix.error(), util::transfer_too_large_text(tebibyte));
  EXPECT_FALSE(util::within_transfer_limit(util::kTransferLimit + 1));
  EXPECT_TRUE(util::within_transfer_limit(util::kTransferLimit));
}

// The temporary holds content nobody else may read until it replaces the target; only then does
// the file take the kept mode (or the usual mode of a new file).
TEST_F(TempFolder, TemporaryStaysOwnerOnlyDuringASlowWrite) {
  const mode_t old_mask = ::umask(022);
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), root_.c_str(), IN_CREATE), 0);

  constexpr std::size_t kSize = 64 * 1024 * 1024;
  std::atomic<bool> done{false};
  std::atomic<unsigned> widest{0};
  std::atomic<int> seen{0};
  std::atomic<int> unrecognised{0};
  std::thread observer([&] {
    while (!done.load()) {
      for (const auto& entry : fs::directory_iterator(root_)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".qm-") == std::string::npos) continue;
        // Listings hide the writer's temporaries by this test of their names.
        if (!util::is_temporary_name(name)) unrecognised.fetch_add(1);
        struct stat status {};
        if (::stat(entry.path().c_str(), &status) != 0) continue;
        seen.fetch_add(1);
        // Open to others is fine once the content is whole: the target will be, too.
        if (static_cast<std::size_t>(status.st_size) < kSize)
          widest.fetch_or(status.st_mode & 0077);
      }
    }
  });
  const std::string big(kSize, 'x');
  for (int round = 0; round < 4; ++round) EXPECT_TRUE(write("new.bin", big).has_value());
  done = true;
  observer.join();
  ::umask(old_mask);

  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(unrecognised.load(), 0);
  EXPECT_EQ(widest.load(), 0u) << "the unfinished content was open to others";
  struct stat status {};
  ASSERT_EQ(::stat((root_ / "new.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(TempFolder, EveryValidNameCanBeWritten) {
  const std::string e_acute = "\xC3\xA9";
  std::vector<std::string> cases = {std::string(220, 'a'), std::string(221, 'b'),
                                    std::string(255, 'c'), std::string(253, 'd') + "\xC3\xA9"};
  cases.push_back(std::string(1, 'e') + [&] {
    std::string s;
    while (s.size() + 2 <= 254) s += e_acute;
    return s;
  }());
  for (const auto& name : cases) {
    ASSERT_LE(name.size(), 255u);
    const auto written = write(name, "content");
    EXPECT_TRUE(written.has_value()) << name.size() << " bytes";
  }
  for (const auto& name : names()) EXPECT_EQ(name.find(".qm-"), std::string::npos) << name;
}

// The pid of a process that has ended and been reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(TempFolder, LeftoverOfADeadWriterGoesWithTheNextWriteOfItsTarget) {
  const pid_t dead = gone_pid();
  const std::string dead_leftover = ".plan.txt.qm-" + std::to_string(dead) + "-17.tmp";
  const std::string live_leftover = ".plan.txt.qm-" + std::to_string(::getppid()) + "-18.tmp";
  const std::string other_target = ".other.txt.qm-" + std::to_string(dead) + "-19.tmp";
  const std::string not_ours = ".plan.txt.qm-" + std::to_string(dead) + "-x.tmp";
  for (const auto& name : {dead_leftover, live_leftover, other_target, not_ours})
    ASSERT_TRUE(write(name, "half").has_value());

  ASSERT_TRUE(write("plan.txt", "whole").has_value());
  const auto left = names();
  EXPECT_EQ(std::ranges::count(left, dead_leftover), 0);
  EXPECT_EQ(std::ranges::count(left, live_leftover), 1);
  EXPECT_EQ(std::ranges::count(left, other_target), 1);
  EXPECT_EQ(std::ranges::count(left, not_ours), 1);
}

TEST_F(TempFolder, RefusesToReplaceWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((root_ / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (root_ / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  fs::create_symlink("fifo", root_ / "fifo-link");
  fs::create_directory(root_ / "folder");
  fs::create_symlink("folder", root_ / "folder-link");

  for (const char* name : {"fifo", "null", "sock", "fifo-link", "folder-link"}) {
    const auto written = write(name, "x");
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_EQ(written.error().description, util::kNotRegularFileText) << name;
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(root_ / "fifo")));
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status(root_ / "null")));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(root_ / "sock")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root_ / "fifo-link")));

  // A link to a regular file and a dangling link are still replaced.
  fs::create_symlink("nowhere", root_ / "dangling");
  EXPECT_TRUE(write("dangling", "x").has_value());
}

}  // namespace
