#include "platform/file_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/main_thread.h"

namespace platform {
namespace {

// One block of the file: up to `want` bytes from `offset`. Fewer bytes than wanted means the file
// ends there now. Blocking: run on a worker thread, except for the first block, read before the
// answer reaches the loop.
struct BlockRead {
  std::shared_ptr<UniqueFd> fd;  // shared, so closing the stream never pulls it from a read
  std::uint64_t offset = 0;
  std::size_t want = 0;
  std::vector<std::uint8_t> bytes;
  int failure = 0;  // an errno value, or 0

  void run() noexcept {
    try {
      bytes.resize(want);
    } catch (...) {
      failure = ENOMEM;
      return;
    }
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n =
          ::pread(fd->get(), bytes.data() + got, want - got, static_cast<off_t>(offset + got));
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

struct ParkedRead {
  GTask* task;  // owned
  void* buffer;
  gsize count;
};

using Lease = util::TransferBudget::Lease;

// A failure of the stream's own, beside errno values: the file is shorter than the length the
// answer began with.
constexpr int kCutShort = -1;

// Touched only on the loop's thread: a block read on a worker has its own BlockRead.
struct StreamState {
  std::shared_ptr<UniqueFd> fd;
  std::shared_ptr<util::TransferBudget> budget;  // of all streams' blocks, when bounded
  Lease block_lease;                             // the budget's bytes for `block`
  Lease next_lease;                              // for `next`, or for the block being read
  bool waiting_for_budget = false;
  // Gone with the stream: a turn of the budget that comes after it finds nobody to start.
  std::shared_ptr<char> alive = std::make_shared<char>();
  std::uint64_t length = 0;   // where the stream ends: never past the length first announced
  std::uint64_t read_to = 0;  // the file offset past the last block read or being read
  std::vector<std::uint8_t> block;
  std::uint64_t block_from = 0;                   // the file offset of `block`'s first byte
  std::size_t at = 0;                             // the next byte of `block` to hand on
  std::optional<std::vector<std::uint8_t>> next;  // the following block, once read
  std::uint64_t next_from = 0;                    // the file offset of `next`'s first byte
  int failure = 0;
  bool reading = false;               // a block is being read on a worker
  std::optional<ParkedRead> waiting;  // a read of the web view's, until its block or flow is in
  std::shared_ptr<ViewFlow> flow;     // of the web view the bytes go to, when known
  bool waiting_for_flow = false;

  bool in_memory() const { return at < block.size(); }
  bool at_end() const { return !in_memory() && !next && !reading && read_to >= length; }

  std::size_t next_size() const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(length - read_to, kFileStreamBlock));
  }

  std::unique_ptr<BlockRead> next_read() {
    auto read = std::make_unique<BlockRead>();
    read->fd = fd;
    read->offset = read_to;
    read->want = next_size();
    read_to += read->want;
    return read;
  }

  void take(BlockRead& read) {
    if (read.failure) {
      failure = read.failure;
      return;
    }
    // The file shrank since its length was taken: what is left of it is not the file that was
    // announced, so the stream fails rather than end early as if it were whole.
    if (read.bytes.size() < read.want) {
      failure = kCutShort;
      return;
    }
    next = std::move(read.bytes);
    next_from = read.offset;
  }

  // Lets go of the blocks in memory, to read them again when they are wanted: their room in the
  // budget goes to a stream that can use it now. Not while a block is being read: it comes in
  // for the offsets it was asked for. Room awaited reads from wherever the stream is then.
  void give_back() {
    if (reading || !fd) return;
    if (in_memory())
      read_to = block_from + at;
    else if (next)
      read_to = next_from;
    else
      return;
    drop_block();
    next.reset();
    next_lease.reset();
  }

  // The block handed on whole: its memory, and its room in the budget, go back at once.
  void drop_block() {
    std::vector<std::uint8_t>().swap(block);
    at = 0;
    block_lease.reset();
  }

  void release() {
    fd.reset();
    drop_block();
    next.reset();
    next_lease.reset();
  }
};

void set_failure(GError** error, int failure) {
  if (failure == kCutShort)
    return g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                               "the file was cut short while it was served");
  g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(failure), g_strerror(failure));
}

// The GObject type. The C++ state lives in the instance's own storage, made and unmade with it.
struct QmFileStream {
  GInputStream parent;
  alignas(StreamState) unsigned char storage[sizeof(StreamState)];
};
struct QmFileStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QmFileStream, qm_file_stream, G_TYPE_INPUT_STREAM)

StreamState& state_of(gpointer instance) {
  auto* self = G_TYPE_CHECK_INSTANCE_CAST(instance, qm_file_stream_get_type(), QmFileStream);
  return *std::launder(reinterpret_cast<StreamState*>(self->storage));
}

// Hands on what is in memory, moving to the next block when this one is spent. Answers the
// bytes given, or none when nothing is in memory.
std::optional<gsize> copy_out(StreamState& s, void* buffer, gsize count) {
  if (!s.in_memory() && s.next) {
    s.block = std::move(*s.next);
    s.block_from = s.next_from;
    s.block_lease = std::move(s.next_lease);
    s.next.reset();
    s.at = 0;
  }
  if (!s.in_memory()) return std::nullopt;
  const std::size_t n = std::min<std::size_t>(count, s.block.size() - s.at);
  std::memcpy(buffer, s.block.data() + s.at, n);
  s.at += n;
  // Memory is given back as soon as the last byte is out, not when the web view lets go.
  if (s.at_end())
    s.release();
  else if (!s.in_memory())
    s.drop_block();
  return n;
}

void serve(GInputStream* stream, GTask* task, void* buffer, gsize count);

// Serves the read that waited, if one did.
void resume(GInputStream* stream) {
  StreamState& s = state_of(stream);
  if (!s.waiting) return;
  const ParkedRead parked = *s.waiting;
  s.waiting.reset();
  serve(stream, parked.task, parked.buffer, parked.count);
  g_object_unref(parked.task);
}

void on_block_read(GObject* source, GAsyncResult* result, gpointer) {
  StreamState& s = state_of(source);
  s.reading = false;
  s.take(*static_cast<BlockRead*>(g_task_get_task_data(G_TASK(result))));
  resume(G_INPUT_STREAM(source));
}

// The streams waiting for their web views to take more, with blocks they could give back. Each
// is held (by its flow's resume) while it is here. Touched on the loop's thread only.
std::vector<GInputStream*>& parked_streams() {
  static auto* parked = new std::vector<GInputStream*>();
  return *parked;
}

void unpark(GInputStream* stream) {
  std::erase(parked_streams(), stream);
}

// A stream about to wait for room in `budget`: the streams of that budget parked on a closed flow
// give back what they hold, so a web view that takes nothing holds no room others could use.
void make_room(const util::TransferBudget* budget) {
  std::erase_if(parked_streams(), [budget](GInputStream* parked) {
    StreamState& s = state_of(parked);
    // One whose block is still being read stays, to give it back once it is in.
    if (s.budget.get() != budget || s.reading) return false;
    s.give_back();
    return true;
  });
}

// Whether the web view has taken enough of what it was handed for more to go; otherwise the
// stream resumes once it has. A stream that parks while others wait for room gives back its
// blocks at once; otherwise it keeps them until one does, since reading them again costs.
bool flow_open(GInputStream* stream) {
  StreamState& s = state_of(stream);
  if (!s.flow || s.flow->open()) return true;
  if (!s.waiting_for_flow) {
    try {
      auto* held = static_cast<GInputStream*>(g_object_ref(stream));
      s.flow->when_open([held] {
        unpark(held);
        state_of(held).waiting_for_flow = false;
        resume(held);
        g_object_unref(held);
      });
      s.waiting_for_flow = true;
    } catch (const std::bad_alloc&) {
      return true;  // unpaced rather than stuck
    }
  }
  if (!s.budget) return false;
  unpark(stream);
  if (s.budget->waiting() > 0) {
    s.give_back();
  } else {
    try {
      parked_streams().push_back(stream);
    } catch (const std::bad_alloc&) {
      s.give_back();
    }
  }
  return false;
}

void start_read(GInputStream* stream, Lease lease);

// Waits for the budget to have room for the next block, then reads it. The budget may make room
// on another thread, or inside a lease ending on this one: the stream goes on at a later turn of
// the loop either way.
void wait_for_budget(GInputStream* stream, std::size_t size) {
  StreamState& s = state_of(stream);
  make_room(s.budget.get());
  s.waiting_for_budget = true;
  std::weak_ptr<char> alive = s.alive;
  s.budget->acquire(size, [stream, alive = std::move(alive)](Lease lease) {
    auto held = std::make_shared<Lease>(std::move(lease));
    post_to_main_later([stream, alive, held] {
      if (alive.expired()) return;  // the lease goes back here, on the loop
      state_of(stream).waiting_for_budget = false;
      start_read(stream, std::move(*held));
    });
  });
}

// Reads the following block on a worker while the web view takes this one, so it rarely waits.
void read_ahead(GInputStream* stream) {
  StreamState& s = state_of(stream);
  if (s.reading || s.waiting_for_budget || s.next || s.failure || !s.fd || s.read_to >= s.length)
    return;
  Lease lease;
  if (s.budget) {
    std::optional<Lease> now = s.budget->try_acquire(s.next_size());
    if (!now) {
      try {
        wait_for_budget(stream, s.next_size());
      } catch (const std::bad_alloc&) {
        s.waiting_for_budget = false;
        s.failure = ENOMEM;
        resume(stream);
      }
      return;
    }
    lease = std::move(*now);
  }
  start_read(stream, std::move(lease));
}

void start_read(GInputStream* stream, Lease lease) {
  StreamState& s = state_of(stream);
  // The stream was closed, or failed, while it waited for room.
  if (s.failure || !s.fd || s.read_to >= s.length) return resume(stream);
  std::unique_ptr<BlockRead> read;
  try {
    read = s.next_read();
  } catch (const std::bad_alloc&) {
    s.failure = ENOMEM;
    return resume(stream);
  }
  s.next_lease = std::move(lease);
  s.reading = true;
  GTask* task = g_task_new(stream, nullptr, on_block_read, nullptr);
  g_task_set_task_data(task, read.release(), [](gpointer p) { delete static_cast<BlockRead*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    static_cast<BlockRead*>(data)->run();
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

// Answers one read of the web view's now, or once the block it needs is in.
void serve(GInputStream* stream, GTask* task, void* buffer, gsize count) {
  StreamState& s = state_of(stream);
  if (g_task_return_error_if_cancelled(task)) return;
  if ((s.in_memory() || s.next) && !flow_open(stream)) {
    s.waiting = ParkedRead{static_cast<GTask*>(g_object_ref(task)), buffer, count};
    return;
  }
  if (auto n = copy_out(s, buffer, count)) {
    if (s.flow) s.flow->sent(*n);
    read_ahead(stream);
    return g_task_return_int(task, static_cast<gssize>(*n));
  }
  if (s.failure) {
    GError* error = nullptr;
    set_failure(&error, s.failure);
    return g_task_return_error(task, error);
  }
  if (s.at_end()) {
    s.release();
    return g_task_return_int(task, 0);
  }
  s.waiting = ParkedRead{static_cast<GTask*>(g_object_ref(task)), buffer, count};
  read_ahead(stream);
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
  StreamState& s = state_of(stream);
  if (s.reading || s.waiting_for_budget) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PENDING, "a read is under way");
    return -1;
  }
  if (!s.in_memory() && !s.next && !s.failure && s.fd && s.read_to < s.length) {
    try {
      std::unique_ptr<BlockRead> read = s.next_read();
      read->run();
      s.take(*read);
    } catch (const std::bad_alloc&) {
      s.failure = ENOMEM;
    }
  }
  if (auto n = copy_out(s, buffer, count)) return static_cast<gssize>(*n);
  if (s.failure) {
    set_failure(error, s.failure);
    return -1;
  }
  s.release();
  return 0;
}

gboolean file_stream_close(GInputStream* stream, GCancellable*, GError**) {
  state_of(stream).release();
  return TRUE;
}

void file_stream_finalize(GObject* object) {
  state_of(object).~StreamState();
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
  new (self->storage) StreamState();
}

}  // namespace

void read_first_block(FileStreamStart& start, util::TransferBudget* budget) {
  BlockRead read;
  read.want =
      static_cast<std::size_t>(std::min<std::uint64_t>(start.length, kFileStreamFirstBlock));
  if (budget) {
    std::optional<Lease> lease = budget->try_acquire(read.want);
    if (!lease) return;
    start.first_lease = std::move(*lease);
  }
  read.fd = std::make_shared<UniqueFd>(std::move(start.fd));
  read.run();
  start.fd = std::move(*read.fd);
  if (read.failure) return;  // the stream tries again, and reports what it finds
  if (read.bytes.size() < read.want) start.length = read.bytes.size();
  start.first = std::move(read.bytes);
}

GObjectPtr<GInputStream> file_stream_new(FileStreamStart start, std::shared_ptr<ViewFlow> flow,
                                         std::shared_ptr<util::TransferBudget> budget) {
  GObjectPtr<GInputStream> stream(G_INPUT_STREAM(g_object_new(qm_file_stream_get_type(), nullptr)));
  StreamState& s = state_of(stream.get());
  s.fd = std::make_shared<UniqueFd>(std::move(start.fd));
  s.length = start.length;
  s.read_to = start.first.size();
  s.block = std::move(start.first);
  s.block_lease = std::move(start.first_lease);
  s.flow = std::move(flow);
  s.budget = std::move(budget);
  return stream;
}

}  // namespace platform
