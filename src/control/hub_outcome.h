#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace control {

// What came back from handing one message to the hub page.
struct HubOutcome {
  enum class Kind {
    no_result,    // no hub window, the script could not be handed over, or no reply in time
    null_answer,  // the hub replied with null (or nothing)
    value,        // the hub replied with this value
  };
  Kind kind = Kind::no_result;
  nlohmann::json value;

  static HubOutcome none() { return {}; }
  static HubOutcome null() { return {Kind::null_answer, nullptr}; }
  static HubOutcome of(nlohmann::json v) { return {Kind::value, std::move(v)}; }
};

}  // namespace control
