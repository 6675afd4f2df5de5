#include "util/transfer_budget.h"

#include <utility>

namespace util {

TransferBudget::Lease& TransferBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::move(other.budget_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void TransferBudget::Lease::reset() {
  // Keeps the budget alive until its release (and the starts it makes room for) have run.
  if (auto budget = std::move(budget_)) budget->release(std::exchange(size_, 0));
}

std::shared_ptr<TransferBudget> TransferBudget::create(std::uint64_t capacity) {
  return std::shared_ptr<TransferBudget>(new TransferBudget(capacity));
}

void TransferBudget::acquire(std::uint64_t size, Start start) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Waiter{size, std::move(start)});
    admit_locked();
  }
  run_ready();
}

std::optional<TransferBudget::Lease> TransferBudget::try_acquire(std::uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    const bool fits =
        in_flight_ == 0 || (in_flight_ <= capacity_ && size <= capacity_ - in_flight_);
    if (!waiting_.empty() || !ready_.empty() || !fits) return std::nullopt;
    in_flight_ += size;
  }
  return Lease(shared_from_this(), size);
}

std::uint64_t TransferBudget::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::size_t TransferBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void TransferBudget::release(std::uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    in_flight_ -= size;
    admit_locked();
  }
  run_ready();
}

void TransferBudget::admit_locked() {
  while (!waiting_.empty()) {
    const std::uint64_t size = waiting_.front().size;
    // Nothing in flight: even a transfer larger than the whole budget may start.
    const bool fits =
        in_flight_ == 0 || (in_flight_ <= capacity_ && size <= capacity_ - in_flight_);
    if (!fits) return;
    in_flight_ += size;
    ready_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

void TransferBudget::run_ready() {
  {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
  }
  // Held so that a start which drops the last lease leaves this loop a budget to finish in.
  const auto self = shared_from_this();
  for (;;) {
    Waiter next;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) {
        running_ = false;
        return;
      }
      next = std::move(ready_.front());
      ready_.pop_front();
    }
    Lease lease(self, next.size);
    try {
      next.start(std::move(lease));
    } catch (...) {
      // The lease went with the failed start, so its bytes are free again.
    }
  }
}

}  // namespace util
