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
// event-loop thread. A second answer is a broken invariant and stops the process.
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
  };
  void send(GVariant* params, GUnixFDList* fds) const;
  void claim() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
