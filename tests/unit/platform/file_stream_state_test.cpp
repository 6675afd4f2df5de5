// Where a file stream's bytes are: each event moves it between the phases the stream can be in,
// and what it holds, and the room that takes, follows.
#include "platform/stream/file_stream_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using platform::FileStreamState;
using platform::kFileStreamBlock;
using Phase = FileStreamState::Phase;

// Short beside a block, so a case can use up the first bytes and see their room freed apart from a
// block's.
constexpr std::size_t kFirst = 100;
// After the first 100 bytes, three reads are left: two whole blocks and a last one of 10 bytes, so
// the end does not fall on a block boundary.
constexpr std::uint64_t kLength = kFirst + 2 * kFileStreamBlock + 10;

// The multiple of 7 alone repeats every 256 bytes; the shifted term moves the pattern on by one
// every 8192. So byte_at(0) is 0 but byte_at(8192) is 1, and data read from the wrong offset shows
// up even when it is off by a multiple of 256.
std::uint8_t byte_at(std::uint64_t i) {
  return static_cast<std::uint8_t>(i * 7 + (i >> 13));
}

std::vector<std::uint8_t> bytes_of(std::uint64_t from, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = byte_at(from + i);
  return bytes;
}

// A stream of kLength bytes with its first kFirst in, a budget beside it, and what it handed on.
struct Stream {
  // Must stay declared before `state`: members are initialised in this order, and the state's
  // first room is taken from the budget. 1 GiB leaves ample room, so the tests dereference what
  // try_acquire answers without a check.
  std::shared_ptr<util::TransferBudget> budget = util::TransferBudget::create(1 << 30);
  FileStreamState state{kLength, bytes_of(0, kFirst), *budget->try_acquire(kFirst)};
  std::vector<std::uint8_t> out;
  std::optional<FileStreamState::Read> read;

  // copy_out may give fewer bytes than asked, none once the stream has failed, so only the n it
  // reports are kept.
  void take(std::size_t count) {
    std::vector<std::uint8_t> buffer(count);
    const std::size_t n = state.copy_out(buffer.data(), count);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // The read is kept here because finish needs its offset and size later, possibly after the state
  // has been closed in between.
  void begin() { read = state.begin_read(*budget->try_acquire(state.next_size())); }
  // Plays the file's answer to the pending read: `short_by` bytes too few, or an errno in
  // `failure`. `short_by` must not exceed the read's size, as the subtraction is unsigned.
  void finish(std::size_t short_by = 0, int failure = 0) {
    ASSERT_TRUE(read);
    state.read_done(*read, bytes_of(read->offset, read->want - short_by), failure);
  }
};

TEST(FileStreamState, EachEventMovesThePhaseAsItMay) {
  // Each row runs its events on a fresh stream, then names the phase, the bytes handed on and the
  // budget still taken. Room is freed a block at a time: taking 10 bytes of the second block
  // leaves all of kFileStreamBlock held.
  const struct {
    const char* name;
    std::function<void(Stream&)> events;
    Phase phase;
    std::uint64_t handed_on;
    std::uint64_t room_held;
  } cases[] = {
      {"made", [](Stream&) {}, Phase::kIdle, 0, kFirst},
      {"first block handed on", [](Stream& s) { s.take(kFirst); }, Phase::kIdle, kFirst, 0},
      {"waiting for room", [](Stream& s) { s.state.await_room(); }, Phase::kAwaitingRoom, 0,
       kFirst},
      {"reading", [](Stream& s) { s.begin(); }, Phase::kReading, 0, kFirst + kFileStreamBlock},
      {"read ahead",
       [](Stream& s) {
         s.begin();
         s.finish();
       },
       Phase::kAhead, 0, kFirst + kFileStreamBlock},
      {"into the next block",
       [](Stream& s) {
         s.begin();
         s.finish();
         s.take(kFirst);
         s.take(10);
       },
       Phase::kIdle, kFirst + 10, kFileStreamBlock},
      {"cut short",
       [](Stream& s) {
         s.begin();
         // One missing byte fails the whole stream: the take that follows gets nothing, not even
         // the 100 bytes that were already in, and all room is returned.
         s.finish(1);
         s.take(kFirst);
       },
       Phase::kFailed, 0, 0},
      {"a read fails",
       [](Stream& s) {
         s.begin();
         s.finish(0, EIO);
       },
       Phase::kFailed, 0, 0},
      {"closed while reading",
       [](Stream& s) {
         s.begin();
         s.state.close();
         // The answer to a read may still arrive after the close; it must neither revive the
         // stream nor leave room taken.
         s.finish();
       },
       Phase::kDone, 0, 0},
      {"closed while waiting for room",
       [](Stream& s) {
         s.state.await_room();
         s.state.close();
         // Room granted after the close must go straight back, with the phase still kDone.
         s.begin();
       },
       Phase::kDone, 0, 0},
      {"given back while reading keeps its blocks",
       [](Stream& s) {
         s.begin();
         // With a read under way, giving back frees nothing yet: both the first bytes and the
         // block being read stay counted.
         s.state.give_back();
       },
       Phase::kReading, 0, kFirst + kFileStreamBlock},
      {"given back ahead",
       [](Stream& s) {
         s.take(30);
         s.begin();
         s.finish();
         // Drops the 70 bytes left of the first block as well as the block read ahead; the 30
         // already handed on remain the position.
         s.state.give_back();
       },
       Phase::kIdle, 30, 0},
      {"given back while waiting for room",
       [](Stream& s) {
         s.take(30);
         s.state.await_room();
         s.state.give_back();
       },
       Phase::kAwaitingRoom, 30, 0},
      {"to the end",
       [](Stream& s) {
         s.take(kFirst);
         for (int i = 0; i < 3; ++i) {
           s.begin();
           s.finish();
           // Asks for a full block each time; the third time only 10 bytes are left, which makes
           // kLength in all.
           s.take(kFileStreamBlock);
         }
       },
       Phase::kDone, kLength, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    c.events(s);
    EXPECT_EQ(s.state.phase(), c.phase);
    EXPECT_EQ(s.out.size(), c.handed_on);
    // The count alone would miss repeated or swapped bytes, so the contents are compared with the
    // file's own prefix.
    EXPECT_EQ(s.out, bytes_of(0, s.out.size()));
    EXPECT_EQ(s.budget->in_flight(), c.room_held);
  }
}

// Given back at any point, a stream reads again from the first byte it had not handed on: what
// it hands on stays whole and in order.
TEST(FileStreamState, GivenBackItReadsAgainFromWhereItWas) {
  for (const std::size_t piece : {std::size_t{4099}, std::size_t{100000}, kFileStreamBlock}) {
    SCOPED_TRACE(piece);
    Stream s;
    // The bound on turns makes a stream that stops advancing fail the phase check below instead of
    // looping forever.
    for (int turn = 0; s.state.phase() != Phase::kDone && turn < 100000; ++turn) {
      if (s.state.wants_next()) {
        s.begin();
        s.finish();
      }
      s.take(piece);
      // Turn 0 counts too, so blocks are dropped right after the first take and then every fifth
      // turn, at varying places within a block.
      if (turn % 5 == 0) s.state.give_back();
    }
    EXPECT_EQ(s.state.phase(), Phase::kDone);
    EXPECT_EQ(s.out, bytes_of(0, kLength));
    EXPECT_EQ(s.budget->in_flight(), 0u);
  }
}

}  // namespace
