#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "util/fatal.h"

namespace platform {

inline constexpr std::string_view kMissingState = "state not managed";

// The framework's text for a command whose state was never managed.
inline std::string state_not_managed_text(std::string_view argument_name,
                                          std::string_view command) {
  return "state not managed for field `" + std::string(argument_name) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

// The managed states: at most one object of each type, added by the app (setup, in its order)
// before the loop serves any command and never replaced; dropped in the reverse order. The
// framework knows none of the types. Once setup is done the holder no longer changes, so any
// thread may read it.
class ManagedStates {
 public:
  ManagedStates() = default;
  ManagedStates(const ManagedStates&) = delete;
  ManagedStates& operator=(const ManagedStates&) = delete;
  ~ManagedStates() {
    while (!entries_.empty()) entries_.pop_back();
  }

  // Adds the state of type T; a second state of one type is a broken invariant.
  template <class T>
  T& manage(std::unique_ptr<T> state) {
    if (!state || find<T>()) util::stop_process("state managed twice");
    T& added = *state;
    entries_.push_back({std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))});
    return added;
  }

  // The state of type T, or nullptr when none was managed.
  template <class T>
  T* find() const {
    for (const auto& entry : entries_)
      if (entry.type == std::type_index(typeid(T))) return static_cast<T*>(entry.object.get());
    return nullptr;
  }

  // The state of type T; a missing one is a broken invariant and stops the process.
  template <class T>
  T& get() const {
    T* state = find<T>();
    if (!state) util::stop_process(kMissingState);
    return *state;
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  std::vector<Entry> entries_;
};

}  // namespace platform
