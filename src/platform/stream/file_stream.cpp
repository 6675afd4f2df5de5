#include "platform/stream/file_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/main_thread.h"

namespace platform {
namespace {

using Lease = util::TransferBudget::Lease;
using Phase = FileStreamState::Phase;

// One block of the file: up to `want` bytes from `offset`. Fewer bytes than wanted means the file
// ends there now. Blocking: run on a worker thread, except for the first block, read before the
// answer reaches the loop.
struct BlockRead {
  std::shared_ptr<UniqueFd> fd;  // shared, so closing the stream never pulls it from a read
  FileStreamState::Read read;
  std::vector<std::uint8_t> bytes;
  int failure = 0;  // an errno value, or 0

  void run() noexcept {
    try {
      bytes.resize(read.want);
    } catch (...) {
      failure = ENOMEM;
      return;
    }
    std::size_t got = 0;
    while (got < read.want) {
      const ssize_t n = ::pread(fd->get(), bytes.data() + got, read.want - got,
                                static_cast<off_t>(read.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = errno;
        return;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
};

// A read of the web view's that could not be answered yet, and what it waits for: bytes of the
// file, or the view's window to open for the bytes in memory.
struct ParkedRead {
  enum class Until { kBytes, kFlow };
  GTask* task;  // owned
  void* buffer;
  gsize count;
  Until until;
};

// Touched only on the loop's thread: a block read on a worker has its own BlockRead.
struct Instance {
  std::shared_ptr<UniqueFd> fd;      // none once the stream has ended
  std::shared_ptr<StreamRoom> room;  // of the view's blocks, when bounded
  std::shared_ptr<ViewFlow> flow;    // of the web view the bytes go to, when known
  // Gone with the stream: a turn of the budget that comes after it finds nobody to start.
  std::shared_ptr<char> alive = std::make_shared<char>();
  std::optional<FileStreamState> blocks;  // set as the stream is made
  std::optional<ParkedRead> waiting;

  // Drops the file once nothing more will be read from it.
  void settle() {
    if (blocks->ended()) fd.reset();
  }
};

void set_failure(GError** error, int failure) {
  if (failure == FileStreamState::kCutShort)
    return g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                               "the file was cut short while it was served");
  g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(failure), g_strerror(failure));
}

// The GObject type. The C++ state lives in the instance's own storage, made and unmade with it.
struct QmFileStream {
  GInputStream parent;
  alignas(Instance) unsigned char storage[sizeof(Instance)];
};
struct QmFileStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QmFileStream, qm_file_stream, G_TYPE_INPUT_STREAM)

Instance& state_of(gpointer instance) {
  auto* self = G_TYPE_CHECK_INSTANCE_CAST(instance, qm_file_stream_get_type(), QmFileStream);
  return *std::launder(reinterpret_cast<Instance*>(self->storage));
}

void serve(GInputStream* stream, GTask* task, void* buffer, gsize count);

// Serves the read that waited for `until`, if one did.
void resume(GInputStream* stream, ParkedRead::Until until) {
  Instance& s = state_of(stream);
  if (!s.waiting || s.waiting->until != until) return;
  const ParkedRead parked = *s.waiting;
  s.waiting.reset();
  serve(stream, parked.task, parked.buffer, parked.count);
  g_object_unref(parked.task);
}

void park(Instance& s, GTask* task, void* buffer, gsize count, ParkedRead::Until until) {
  s.waiting = ParkedRead{static_cast<GTask*>(g_object_ref(task)), buffer, count, until};
}

void hold_while_parked(GInputStream* stream);

void on_block_read(GObject* source, GAsyncResult* result, gpointer) {
  Instance& s = state_of(source);
  auto* read = static_cast<BlockRead*>(g_task_get_task_data(G_TASK(result)));
  s.blocks->read_done(read->read, std::move(read->bytes), read->failure);
  s.settle();
  if (s.waiting && s.waiting->until == ParkedRead::Until::kFlow)
    hold_while_parked(G_INPUT_STREAM(source));
  else
    resume(G_INPUT_STREAM(source), ParkedRead::Until::kBytes);
}

void unpark(GInputStream* stream) {
  Instance& s = state_of(stream);
  if (s.room) std::erase(s.room->parked, stream);
}

// A stream about to wait for room in `room`: the streams of it parked on a closed flow give back
// what they hold, so a web view that takes nothing holds no room others could use.
void make_room(StreamRoom& room) {
  std::erase_if(room.parked, [](GInputStream* parked) {
    Instance& s = state_of(parked);
    // One whose block is still being read stays, to give it back once it is in.
    if (s.blocks->phase() == Phase::kReading) return false;
    s.blocks->give_back();
    return true;
  });
}

// A stream parked on its view's flow, with what it holds now: while others wait for room it gives
// its blocks back at once; otherwise it keeps them until one does, since reading them again costs.
void hold_while_parked(GInputStream* stream) {
  Instance& s = state_of(stream);
  if (!s.room) return;
  unpark(stream);
  if (s.room->budget->waiting() > 0) {
    s.blocks->give_back();
  } else {
    try {
      s.room->parked.push_back(stream);
    } catch (const std::bad_alloc&) {
      s.blocks->give_back();
    }
  }
}

// Parks a read of the web view's until its flow opens. Answers false when the flow cannot take
// the read (it then goes unpaced).
bool wait_for_flow(GInputStream* stream, GTask* task, void* buffer, gsize count) {
  Instance& s = state_of(stream);
  try {
    auto* held = static_cast<GInputStream*>(g_object_ref(stream));
    s.flow->when_open([held] {
      unpark(held);
      resume(held, ParkedRead::Until::kFlow);
      g_object_unref(held);
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
  park(s, task, buffer, count, ParkedRead::Until::kFlow);
  hold_while_parked(stream);
  return true;
}

void start_read(GInputStream* stream, Lease lease);

// Waits for the budget to have room for the next block, then reads it. The budget may make room
// on another thread, or inside a lease ending on this one: the stream goes on at a later turn of
// the loop either way.
void wait_for_budget(GInputStream* stream, std::size_t size) {
  Instance& s = state_of(stream);
  make_room(*s.room);
  std::weak_ptr<char> alive = s.alive;
  s.room->budget->acquire(size, [stream, alive = std::move(alive)](Lease lease) {
    auto held = std::make_shared<Lease>(std::move(lease));
    post_to_main_later([stream, alive, held] {
      if (alive.expired()) return;  // the lease goes back here, on the loop
      start_read(stream, std::move(*held));
    });
  });
  s.blocks->await_room();
}

// Reads the following block on a worker while the web view takes this one, so it rarely waits.
void read_ahead(GInputStream* stream) {
  Instance& s = state_of(stream);
  if (!s.blocks->wants_next()) return;
  Lease lease;
  if (s.room) {
    std::optional<Lease> now = s.room->budget->try_acquire(s.blocks->next_size());
    if (!now) {
      try {
        wait_for_budget(stream, s.blocks->next_size());
      } catch (const std::bad_alloc&) {
        s.blocks->fail(ENOMEM);
        s.settle();
        resume(stream, ParkedRead::Until::kBytes);
      }
      return;
    }
    lease = std::move(*now);
  }
  start_read(stream, std::move(lease));
}

void start_read(GInputStream* stream, Lease lease) {
  Instance& s = state_of(stream);
  std::unique_ptr<BlockRead> read;
  try {
    read = std::make_unique<BlockRead>();
  } catch (const std::bad_alloc&) {
    s.blocks->fail(ENOMEM);
  }
  std::optional<FileStreamState::Read> next;
  if (read) next = s.blocks->begin_read(std::move(lease));
  // Ended, or closed, while it waited for room.
  if (!next) {
    s.settle();
    return resume(stream, ParkedRead::Until::kBytes);
  }
  read->fd = s.fd;
  read->read = *next;
  GTask* task = g_task_new(stream, nullptr, on_block_read, nullptr);
  g_task_set_task_data(task, read.release(), [](gpointer p) { delete static_cast<BlockRead*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    static_cast<BlockRead*>(data)->run();
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

// Answers one read of the web view's now, or once the bytes it needs, or its view's window, are
// there.
void serve(GInputStream* stream, GTask* task, void* buffer, gsize count) {
  Instance& s = state_of(stream);
  if (g_task_return_error_if_cancelled(task)) return;
  if (s.blocks->has_bytes() && s.flow && !s.flow->open() &&
      wait_for_flow(stream, task, buffer, count))
    return;
  if (const std::size_t n = s.blocks->copy_out(static_cast<std::uint8_t*>(buffer), count)) {
    s.settle();
    if (s.flow) s.flow->sent(n);
    read_ahead(stream);
    return g_task_return_int(task, static_cast<gssize>(n));
  }
  switch (s.blocks->phase()) {
    case Phase::kFailed: {
      GError* error = nullptr;
      set_failure(&error, s.blocks->failure());
      return g_task_return_error(task, error);
    }
    case Phase::kDone:
      return g_task_return_int(task, 0);
    default:
      park(s, task, buffer, count, ParkedRead::Until::kBytes);
      read_ahead(stream);
  }
}

void file_stream_read_async(GInputStream* stream, void* buffer, gsize count, int io_priority,
                            GCancellable* cancellable, GAsyncReadyCallback callback,
                            gpointer user_data) {
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_priority(task, io_priority);
  serve(stream, task, buffer, count);
  g_object_unref(task);
}

gssize file_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// The blocking form, for completeness: reads the block it needs right here, outside the budget
// (the web view never reads this way).
gssize file_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                        GError** error) {
  Instance& s = state_of(stream);
  FileStreamState& blocks = *s.blocks;
  if (blocks.phase() == Phase::kReading || blocks.phase() == Phase::kAwaitingRoom) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PENDING, "a read is under way");
    return -1;
  }
  if (!blocks.has_bytes() && blocks.wants_next()) {
    if (const auto next = blocks.begin_read({})) {
      BlockRead read{s.fd, *next, {}, 0};
      read.run();
      blocks.read_done(read.read, std::move(read.bytes), read.failure);
    }
  }
  const std::size_t n = blocks.copy_out(static_cast<std::uint8_t*>(buffer), count);
  s.settle();
  if (n) return static_cast<gssize>(n);
  if (blocks.phase() == Phase::kFailed) {
    set_failure(error, blocks.failure());
    return -1;
  }
  return 0;
}

gboolean file_stream_close(GInputStream* stream, GCancellable*, GError**) {
  Instance& s = state_of(stream);
  s.blocks->close();
  s.settle();
  return TRUE;
}

void file_stream_finalize(GObject* object) {
  state_of(object).~Instance();
  G_OBJECT_CLASS(qm_file_stream_parent_class)->finalize(object);
}

void qm_file_stream_class_init(QmFileStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = file_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = file_stream_read;
  stream->read_async = file_stream_read_async;
  stream->read_finish = file_stream_read_finish;
  stream->close_fn = file_stream_close;
}

void qm_file_stream_init(QmFileStream* self) {
  new (self->storage) Instance();
}

}  // namespace

void read_first_block(FileStreamStart& start, util::TransferBudget* budget) {
  BlockRead read;
  read.read.want =
      static_cast<std::size_t>(std::min<std::uint64_t>(start.length, kFileStreamFirstBlock));
  if (budget) {
    std::optional<Lease> lease = budget->try_acquire(read.read.want);
    if (!lease) return;
    start.first_lease = std::move(*lease);
  }
  read.fd = std::make_shared<UniqueFd>(std::move(start.fd));
  read.run();
  start.fd = std::move(*read.fd);
  if (read.failure) return;  // the stream tries again, and reports what it finds
  if (read.bytes.size() < read.read.want) start.length = read.bytes.size();
  start.first = std::move(read.bytes);
}

GObjectPtr<GInputStream> file_stream_new(FileStreamStart start, std::shared_ptr<ViewFlow> flow,
                                         std::shared_ptr<StreamRoom> room) {
  GObjectPtr<GInputStream> stream(G_INPUT_STREAM(g_object_new(qm_file_stream_get_type(), nullptr)));
  Instance& s = state_of(stream.get());
  s.fd = std::make_shared<UniqueFd>(std::move(start.fd));
  s.blocks.emplace(start.length, std::move(start.first), std::move(start.first_lease));
  s.flow = std::move(flow);
  s.room = std::move(room);
  s.settle();
  return stream;
}

}  // namespace platform
