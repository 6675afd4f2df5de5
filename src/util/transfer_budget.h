#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace util {

// The bytes one view may have in flight through the command channel in one direction: a transfer
// takes its size from the budget before its bytes are made and gives it back when it is done. A
// transfer that does not fit waits; waiting transfers start strictly in the order they came, so a
// large one is never passed over for ever by smaller ones behind it. One larger than the whole
// budget starts alone, once nothing else is in flight.
//
// Thread-safe. A transfer's start runs on the thread that made room for it (the one that asked,
// or the one whose lease ended), outside the budget's lock; a start that ends another lease at
// once does not nest: the thread already starting transfers starts the next one too.
//
// Unlike net::AwaitedByteBudget, which coroutines on one executor await with a deadline, a
// transfer here never gives up its place: it is started, from whichever thread made room, as soon
// as its bytes fit.
class TransferBudget : public std::enable_shared_from_this<TransferBudget> {
 public:
  // Holds a started transfer's bytes; gives them back when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    void reset();
    std::uint64_t size() const { return size_; }

   private:
    friend class TransferBudget;
    Lease(std::shared_ptr<TransferBudget> budget, std::uint64_t size)
        : budget_(std::move(budget)), size_(size) {}
    std::shared_ptr<TransferBudget> budget_;
    std::uint64_t size_ = 0;
  };

  // What a transfer does once its bytes fit. It must not throw; what it throws is dropped and its
  // lease given back.
  using Start = std::move_only_function<void(Lease)>;

  static std::shared_ptr<TransferBudget> create(std::uint64_t capacity);

  // Starts `start` with a lease of `size` bytes now, or once the transfers before it have left
  // room. A budget that goes while transfers wait drops them unstarted: it goes only with the
  // last lease, so then nobody is left to start them for.
  void acquire(std::uint64_t size, Start start);

  // A lease of `size` bytes at once when they fit and nobody waits before them; none otherwise,
  // and then nothing is queued. For a caller that would rather not be started from another
  // thread or a later turn when it need not be.
  std::optional<Lease> try_acquire(std::uint64_t size);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_flight() const;
  std::size_t waiting() const;

  TransferBudget(const TransferBudget&) = delete;
  TransferBudget& operator=(const TransferBudget&) = delete;

 private:
  struct Waiter {
    std::uint64_t size;
    Start start;
  };

  explicit TransferBudget(std::uint64_t capacity) : capacity_(capacity) {}
  void release(std::uint64_t size);
  // Moves the waiters that now fit, in order, to `ready_`. Holds `mutex_`.
  void admit_locked();
  // Runs the ready starts unless another call on the stack or another thread already does.
  void run_ready();

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t in_flight_ = 0;
  std::deque<Waiter> waiting_;
  std::deque<Waiter> ready_;
  bool running_ = false;
};

}  // namespace util
