#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gobj.h"
#include "platform/stream/file_stream_state.h"
#include "platform/stream/view_flow.h"
#include "util/transfer_budget.h"

namespace platform {

// The memory of one web view's file streams in flight together: each block a stream holds (read,
// or being read) takes its size from a budget this large first, so a thousand fetches at once hold
// no more than a few dozen MiB; a stream without room waits for it, in turn. Each view has its
// own, so a page that takes nothing holds up no other's loads.
inline constexpr std::uint64_t kFileStreamsBudget = std::uint64_t{64} << 20;

// The room of one web view's file streams: the budget their blocks take from, and the streams of
// it parked on the view's flow with blocks they could give back (each held by its flow's resume
// while it is listed). The list is touched on the loop's thread only; the budget on any.
struct StreamRoom {
  explicit StreamRoom(std::uint64_t bytes = kFileStreamsBudget)
      : budget(util::TransferBudget::create(bytes)) {}
  std::shared_ptr<util::TransferBudget> budget;
  std::vector<GInputStream*> parked;
};

// What a file stream starts with: the opened file, the length it ends at, and its first bytes when
// they were read ahead (on a worker thread, before the answer went to the web view).
struct FileStreamStart {
  UniqueFd fd;
  std::uint64_t length = 0;
  std::vector<std::uint8_t> first;          // the file's first bytes, at most `length`
  util::TransferBudget::Lease first_lease;  // the budget's bytes for `first`, when taken
};

// Reads the first block of `start.fd` into `start.first`. Blocking: never on the event loop. A file
// that has shrunk since its length was taken ends where it ends now. With a `budget` that has no
// room at once (or streams already wait for it), nothing is read: the stream reads the block
// itself once there is room, as it does every other.
void read_first_block(FileStreamStart& start, util::TransferBudget* budget = nullptr);

// A stream of at most `length` bytes of the file, from its start: bytes the file gained after its
// length was taken are never read, and a file that shrinks below it fails the stream. Bytes in
// memory are handed on at once; the following block is read on a GLib worker thread while the web
// view takes this one, so the event loop never waits for the disk.
//
// With a view's `flow`, bytes go only as fast as that view's web process takes them. With a
// `room`, every block read ahead waits for room in its budget; the stream then waits, and never
// fails for want of room. The budget's starts must run on the loop's thread or post there (the
// stream's leases all end on it).
GObjectPtr<GInputStream> file_stream_new(FileStreamStart start,
                                         std::shared_ptr<ViewFlow> flow = nullptr,
                                         std::shared_ptr<StreamRoom> room = nullptr);

}  // namespace platform
