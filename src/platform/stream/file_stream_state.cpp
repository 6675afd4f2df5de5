/*
 * Tracks which bytes of a file are in memory and which are on their way, moving the stream from
 * phase to phase. begin_read claims a range by advancing read_to_, read_done stores its bytes in
 * next_, and copy_out promotes them once the current block is spent. Each lease moves or ends with
 * the bytes it covers.
 */
#include "platform/stream/file_stream_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform {

FileStreamState::FileStreamState(std::uint64_t length, std::vector<std::uint8_t> first,
                                 Lease first_lease)
    : length_(length),
      read_to_(first.size()),
      block_(std::move(first)),
      block_lease_(std::move(first_lease)) {
  // A stream of length 0 is kDone from the start.
  end_if_spent();
}

// With a length of 600 KiB and 64 KiB already in, this gives 512 KiB, then 24 KiB.
std::size_t FileStreamState::next_size() const {
  return static_cast<std::size_t>(std::min<std::uint64_t>(length_ - read_to_, kFileStreamBlock));
}

std::size_t FileStreamState::copy_out(std::uint8_t* buffer, std::size_t count) {
  if (!in_block() && phase_ == Phase::kAhead) {
    block_ = std::exchange(next_, {});
    block_from_ = next_from_;
    block_lease_ = std::move(next_lease_);
    at_ = 0;
    phase_ = Phase::kIdle;
  }
  if (!in_block()) return 0;
  const std::size_t n = std::min(count, block_.size() - at_);
  std::memcpy(buffer, block_.data() + at_, n);
  at_ += n;
  // Memory is given back as soon as the last byte is out, not when the web view lets go.
  if (!in_block()) drop_block();
  end_if_spent();
  return n;
}

void FileStreamState::await_room() {
  if (phase_ == Phase::kIdle) phase_ = Phase::kAwaitingRoom;
}

std::optional<FileStreamState::Read> FileStreamState::begin_read(Lease lease) {
  if (phase_ != Phase::kIdle && phase_ != Phase::kAwaitingRoom) return std::nullopt;
  // Idle first, because end_if_spent closes only an idle stream.
  phase_ = Phase::kIdle;
  if (read_to_ >= length_) {
    end_if_spent();
    return std::nullopt;
  }
  const Read read{read_to_, next_size()};
  read_to_ += read.want;
  next_lease_ = std::move(lease);
  phase_ = Phase::kReading;
  return read;
}

void FileStreamState::read_done(const Read& read, std::vector<std::uint8_t> bytes, int failure) {
  if (phase_ != Phase::kReading) return;
  if (failure) return fail(failure);
  // The file shrank since its length was taken: the stream fails rather than end early as if
  // it were whole.
  if (bytes.size() < read.want) return fail(kCutShort);
  next_ = std::move(bytes);
  next_from_ = read.offset;
  phase_ = Phase::kAhead;
}

void FileStreamState::fail(int failure) {
  // close() leaves kDone, so the failed phase must be set after it.
  close();
  phase_ = Phase::kFailed;
  failure_ = failure;
}

void FileStreamState::give_back() {
  if (ended() || phase_ == Phase::kReading) return;
  // Rewinds to the first byte not yet handed on: a block from 64 KiB with 8 KiB taken resumes at
  // 72 KiB, which also covers a block read ahead.
  if (in_block())
    read_to_ = block_from_ + at_;
  else if (phase_ == Phase::kAhead)
    read_to_ = next_from_;
  else
    return;
  drop_block();
  next_ = {};
  next_lease_.reset();
  if (phase_ == Phase::kAhead) phase_ = Phase::kIdle;
}

void FileStreamState::close() {
  drop_block();
  next_ = {};
  next_lease_.reset();
  phase_ = Phase::kDone;
}

void FileStreamState::drop_block() {
  // Swapping with an empty vector releases the capacity, which clear() would keep.
  std::vector<std::uint8_t>().swap(block_);
  at_ = 0;
  block_lease_.reset();
}

void FileStreamState::end_if_spent() {
  if (phase_ == Phase::kIdle && !in_block() && read_to_ >= length_) close();
}

}  // namespace platform
