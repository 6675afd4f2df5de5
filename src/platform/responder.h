#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gobj.h"
#include "util/transfer_budget.h"

namespace platform {

// The one answer to one page command. Usable from any thread; the reply itself is sent on the
// event-loop thread. A second answer is a broken invariant and stops the process; when the last
// copy goes unanswered (a command that returned or failed without answering), it answers
// kNoAnswerText, so the page's promise never waits for ever.
inline constexpr const char* kNoAnswerText = "internal error: the command gave no answer";

class Responder {
 public:
  explicit Responder(WebKitUserMessage* message);

  void json(const nlohmann::json& value) const { json_text(value.dump()); }
  void json(const nlohmann::ordered_json& value) const { json_text(value.dump()); }
  void json_text(std::string text) const;
  void bytes(std::vector<std::uint8_t> data) const;
  // Bytes already in a sealed memfd (files read straight into one). `lease`, the bytes' share of
  // the view's budget, is given back once the answer has been handed to the channel (or has
  // failed).
  void sealed(UniqueFd fd, std::uint64_t size, util::TransferBudget::Lease lease = {}) const;
  void error(std::string text) const;
  bool answered() const { return shared_->answered.load(); }

 private:
  struct Shared {
    GObjectPtr<WebKitUserMessage> message;
    std::atomic<bool> answered{false};
    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared();
  };
  static void send(std::shared_ptr<Shared> shared, GVariant* params, GUnixFDList* fds,
                   util::TransferBudget::Lease lease = {});
  void send(GVariant* params, GUnixFDList* fds, util::TransferBudget::Lease lease = {}) const {
    send(shared_, params, fds, std::move(lease));
  }
  void claim() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
