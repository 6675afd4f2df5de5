#include "util/memfd_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/memfd.h"

namespace {

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t value) {
  return std::vector<std::uint8_t>(size, value);
}

// The inode behind a descriptor, to tell one buffer from another whatever number it has.
ino_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

TEST(MemfdPool, AReusedBufferCarriesExactlyTheNewBytes) {
  auto pool = util::MemfdPool::create(4, 64 << 20);
  ino_t first_inode = 0;
  {
    auto first = pool->fill(filled(1 << 20, 0xAA));
    ASSERT_TRUE(first.has_value());
    first_inode = inode_of(first->fd());
  }
  // Shorter, then longer than the buffer as it stands: each is read back as exactly itself.
  for (std::size_t size : {std::size_t{100} << 10, std::size_t{3} << 20}) {
    auto next = pool->fill(filled(size, 0xBB));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(inode_of(next->fd()), first_inode) << "the idle buffer is reused";
    EXPECT_EQ(next->size(), size);
    EXPECT_TRUE(util::is_memfd_of_at_least(next->fd(), size));
    auto read = util::read_memfd_prefix(next->fd(), next->size());
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == filled(size, 0xBB)) << size;
  }
}

TEST(MemfdPool, BuffersInUseAreNeverShared) {
  auto pool = util::MemfdPool::create(4, 64 << 20);
  { auto warm = pool->fill(filled(1 << 20, 1)); }
  auto a = pool->fill(filled(1 << 20, 2));
  auto b = pool->fill(filled(1 << 20, 3));
  ASSERT_TRUE(a && b);
  EXPECT_NE(inode_of(a->fd()), inode_of(b->fd()));
  EXPECT_TRUE(*util::read_memfd_prefix(a->fd(), a->size()) == filled(1 << 20, 2));
  EXPECT_TRUE(*util::read_memfd_prefix(b->fd(), b->size()) == filled(1 << 20, 3));
}

TEST(MemfdPool, KeepsNoMoreThanItsBounds) {
  struct Case {
    std::size_t max_kept;
    std::uint64_t max_bytes;
    std::size_t buffers;
    std::size_t each;
    std::size_t kept;
  };
  for (const Case& c : {Case{2, 64 << 20, 4, 1 << 20, 2}, Case{8, 3 << 20, 4, 1 << 20, 3},
                        Case{8, 1 << 20, 1, 2 << 20, 0}}) {
    auto pool = util::MemfdPool::create(c.max_kept, c.max_bytes);
    {
      std::vector<util::MemfdPool::Lease> held;
      for (std::size_t i = 0; i < c.buffers; ++i) held.push_back(*pool->fill(filled(c.each, 7)));
    }
    EXPECT_EQ(pool->idle_count(), c.kept);
    EXPECT_LE(pool->idle_bytes(), c.max_bytes);
  }
}

// What the receiving side accepts: a memfd at least as long as announced, never another kind of
// descriptor, and never a read past the memfd's end.
TEST(MemfdPool, ReceiverChecksTheUnsealedBuffer) {
  auto pool = util::MemfdPool::create(1, 1 << 20);
  auto lease = pool->fill(filled(4096, 5));
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE(util::is_memfd_of_at_least(lease->fd(), 4097));
  EXPECT_FALSE(util::read_memfd_prefix(lease->fd(), 4097).has_value());
  EXPECT_FALSE(util::read_memfd_prefix(lease->fd(), util::kTransferLimit + 1).has_value());
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  util::UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  EXPECT_FALSE(util::is_memfd_of_at_least(read_end.get(), 0));
}

}  // namespace
