/*
 * Checks the hand-over of bytes in a sealed memory file: one side writes and seals, the other gets
 * the bytes back only when the seals are complete and the size is exactly the announced one. The
 * tests cover the round trip, refusals of unsealed and ordinary descriptors, empty content, and a
 * sealed copy made from a file on disk.
 */
#include "util/memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The cast keeps the low eight bits: index 20 gives 261, stored as 5. The values repeat after
  // 256 bytes, so a chunk read back at another place shows up unless it is off by a multiple of
  // 256.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return v;
}

TEST(SealedMemfd, CarriesBytesOnlyWhenSealedAndOfTheAnnouncedSize) {
  auto data = pattern(100000);
  auto fd = util::sealed_memfd(data);
  ASSERT_TRUE(fd);
  EXPECT_EQ(util::read_sealed_memfd(fd->get(), data.size()), data);
  // The sender cannot change it afterwards.
  EXPECT_EQ(::ftruncate(fd->get(), 10), -1);
  EXPECT_EQ(::pwrite(fd->get(), "x", 1, 0), -1);
  // A size other than the one it has is refused rather than read short or past its end.
  EXPECT_FALSE(util::read_sealed_memfd(fd->get(), data.size() + 1));
  EXPECT_FALSE(util::read_sealed_memfd(fd->get(), data.size() - 1));
}

TEST(SealedMemfd, RefusesUnsealedAndOrdinaryFiles) {
  util::UniqueFd unsealed(::memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(unsealed);
  ASSERT_EQ(::ftruncate(unsealed.get(), 16), 0);
  EXPECT_FALSE(util::read_sealed_memfd(unsealed.get(), 16));
  // Sealed against growing only: the sender could still rewrite it.
  ASSERT_EQ(::fcntl(unsealed.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK), 0);
  EXPECT_FALSE(util::read_sealed_memfd(unsealed.get(), 16));
  util::UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(util::is_sealed_of_size(file.get(), 0));
  EXPECT_FALSE(util::read_sealed_memfd(-1, 0));
}

TEST(SealedMemfd, EmptyIsFine) {
  auto fd = util::sealed_memfd({});
  ASSERT_TRUE(fd);
  EXPECT_EQ(util::read_sealed_memfd(fd->get(), 0), std::vector<std::uint8_t>{});
}

}  // namespace

namespace {

TEST(SealedMemfd, TakesAFilesBytesFromWhereItIsRead) {
  // This must be a writable array, because mkstemp replaces the X characters in place and unlink
  // then needs the final name.
  char name[] = "/tmp/qm-memfd-XXXXXX";
  util::UniqueFd file(::mkstemp(name));
  ::unlink(name);
  auto data = pattern(300000);
  ASSERT_EQ(::write(file.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The write leaves the offset at 300000. A copy that starts at the current offset would find
  // nothing without this rewind.
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  auto sealed = util::sealed_memfd_from_file(file.get());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->second, data.size());
  EXPECT_EQ(util::read_sealed_memfd(sealed->first.get(), sealed->second), data);
}

}  // namespace
