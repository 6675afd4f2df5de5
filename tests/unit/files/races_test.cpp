// Writes and reads of granted files under hostile timing: a writer killed at any moment, and links
// swapped while pages read and write through them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../support/read_as_page.h"
#include "../../support/text_files.h"

#include "files/file_access.h"

namespace {

namespace fs = std::filesystem;

class Races : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-races-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "granted");
    fs::create_directories(root_ / "outside");
    grants_.emplace(std::nullopt, files::GrantList{});
    grants_->grant_folder((root_ / "granted").string());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::optional<files::Grants> grants_;
};

files::ByteView view_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whatever moment a writer dies at, the target holds the old content or the new, whole.
TEST_F(Races, AKilledWriterLeavesTheTargetWhole) {
  const fs::path target = root_ / "granted" / "doc.bin";
  const std::size_t size = 64 * 1024 * 1024;
  const std::string old_content(size, 'o');
  const std::string new_content(size, 'n');
  testing_support::write_text(target, old_content);
  std::mt19937 random(7);
  for (int trial = 0; trial < 12; ++trial) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) (void)files::write_file(*grants_, target.string(), view_of(new_content));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string now = testing_support::read_text(target);
    ASSERT_TRUE(now == old_content || now == new_content) << "trial " << trial;
  }
  // The next write of the target clears what the killed writers left.
  ASSERT_TRUE(files::write_file(*grants_, target.string(), view_of(old_content)).has_value());
  for (const auto& entry : fs::directory_iterator(root_ / "granted"))
    EXPECT_EQ(entry.path().filename(), "doc.bin");
}

// A link swapped between a granted file and one outside, while reads and writes go through it,
// never lets either reach outside.
TEST_F(Races, SwappedLinksNeverReachOutside) {
  testing_support::write_text(root_ / "outside" / "secret.txt", "secret");
  testing_support::write_text(root_ / "granted" / "mine.txt", "mine");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path link = root_ / "granted" / "swap";
    const fs::path staged = root_ / "granted" / ".staged";
    for (int i = 0; !done.load(); ++i) {
      std::error_code ignored;
      fs::remove(staged, ignored);
      fs::create_symlink(i % 2 ? root_ / "outside" / "secret.txt" : root_ / "granted" / "mine.txt",
                         staged, ignored);
      fs::rename(staged, link, ignored);
      // The folder of a write swapped for a link to the outside folder.
      fs::remove(root_ / "granted" / "dir", ignored);
      if (i % 2)
        fs::create_directory_symlink(root_ / "outside", root_ / "granted" / "dir", ignored);
    }
  });
  const std::string link = (root_ / "granted" / "swap").string();
  const std::string through_dir = (root_ / "granted" / "dir" / "secret.txt").string();
  int read_mine = 0;
  for (int i = 0; i < 3000; ++i) {
    if (auto read = testing_support::read_as_page(*grants_, link)) {
      ASSERT_EQ(*read, "mine");
      ++read_mine;
    }
    EXPECT_FALSE(testing_support::read_as_page(*grants_, through_dir).has_value())
        << "read outside";
    (void)files::write_file(*grants_, through_dir, view_of("page"));
  }
  done = true;
  swapper.join();
  // Half the time the link leads to the granted file: reads that always fail would prove nothing.
  EXPECT_GT(read_mine, 0);
  EXPECT_EQ(testing_support::read_text(root_ / "outside" / "secret.txt"), "secret");
}

}  // namespace
