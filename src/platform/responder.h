#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gobj.h"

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
  // Bytes already in a sealed memfd (files read straight into one).
  void sealed(UniqueFd fd, std::uint64_t size) const;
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
  static void send(std::shared_ptr<Shared> shared, GVariant* params, GUnixFDList* fds);
  void send(GVariant* params, GUnixFDList* fds) const { send(shared_, params, fds); }
  void claim() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
