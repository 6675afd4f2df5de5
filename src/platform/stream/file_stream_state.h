#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/transfer_budget.h"

namespace platform {

// Bytes of an opened file handed on in blocks this large: a web view asks for a few KiB at a time,
// and each ask served from memory costs one turn of the event loop rather than a file read. A
// stream holds at most two blocks (the one handed on, the next one read ahead).
inline constexpr std::size_t kFileStreamBlock = 512 << 10;
// The first block, read before the answer goes to the web view: a small file goes whole, a large
// one starts at once, and many fetches begun and dropped (a page probing files) cost little.
inline constexpr std::size_t kFileStreamFirstBlock = 64 << 10;

// Where a file stream's bytes are, apart from the file and the loop that serves them: the block
// being handed on, and what is under way for the one after it. Pure logic: the stream does the
// reads and the waits for room this asks for, and tells it how they went.
//
// A stream holds at most two blocks: the one handed on and the next one, read ahead. Only one thing
// is ever under way for the next block, which the phase names; a failure, or the end, lets go of
// everything at once.
class FileStreamState {
 public:
  using Lease = util::TransferBudget::Lease;

  enum class Phase {
    kIdle,          // nothing under way: the next block is asked for when it is wanted
    kAwaitingRoom,  // the next block waits for room in the budget
    kReading,       // the next block is being read
    kAhead,         // the next block is in, behind the one being handed on
    kFailed,        // a read failed, or found the file cut short: reads answer the failure
    kDone,          // handed on to its end, or closed: nothing is held
  };

  // A failure of the stream's own, beside errno values: the file is shorter than the length the
  // answer began with, so what is left of it is not the file that was announced.
  static constexpr int kCutShort = -1;

  // A block to read: `want` bytes of the file from `offset`.
  struct Read {
    std::uint64_t offset = 0;
    std::size_t want = 0;
  };

  // A stream of `length` bytes whose first ones, `first` (its room in `first_lease`), are in.
  FileStreamState(std::uint64_t length, std::vector<std::uint8_t> first, Lease first_lease);

  Phase phase() const { return phase_; }
  int failure() const { return failure_; }  // in kFailed: an errno value, or kCutShort
  bool ended() const { return phase_ == Phase::kFailed || phase_ == Phase::kDone; }

  // Whether bytes can be handed on now.
  bool has_bytes() const { return in_block() || phase_ == Phase::kAhead; }
  // Hands on up to `count` of them: answers how many (0 when none are in). Each block's memory
  // and room go back once its last byte is out.
  std::size_t copy_out(std::uint8_t* buffer, std::size_t count);

  // Whether the next block is to be asked for: nothing is under way and some of the file is
  // still to read.
  bool wants_next() const { return phase_ == Phase::kIdle && read_to_ < length_; }
  std::size_t next_size() const;
  // The next block waits for room.
  void await_room();
  // The next block's read begins, with its room. None when the stream has ended or been given
  // back to its end meanwhile; the lease then goes back.
  std::optional<Read> begin_read(Lease lease);
  // The read begun last ended with `bytes`, or failed with `failure` (an errno value). After a
  // close it changes nothing.
  void read_done(const Read& read, std::vector<std::uint8_t> bytes, int failure);
  // The stream fails with `failure`, letting go of everything.
  void fail(int failure);

  // Lets go of the blocks in memory, to read them again when they are wanted: their room goes to
  // a stream that can use it now. Not while a block is being read (it comes in for the offsets
  // it was asked for); room awaited is used from wherever the stream is then.
  void give_back();
  // Lets go of everything; whatever was under way finds nobody when it ends.
  void close();

 private:
  bool in_block() const { return at_ < block_.size(); }
  void drop_block();
  void end_if_spent();

  Phase phase_ = Phase::kIdle;
  int failure_ = 0;
  std::uint64_t length_;       // where the stream ends: never past the length first announced
  std::uint64_t read_to_ = 0;  // the file offset past the last block read or being read
  std::vector<std::uint8_t> block_;
  std::uint64_t block_from_ = 0;  // the file offset of `block_`'s first byte
  std::size_t at_ = 0;            // the next byte of `block_` to hand on
  Lease block_lease_;
  std::vector<std::uint8_t> next_;  // in kAhead
  std::uint64_t next_from_ = 0;
  Lease next_lease_;  // for `next_`, or for the block being read
};

}  // namespace platform
