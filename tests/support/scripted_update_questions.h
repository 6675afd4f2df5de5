#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "updates/check.h"

namespace testing_support {

// Plays the person: records what was shown and gives the scripted answer. An answer can be held
// back until the test releases it, to keep a check waiting on the question.
class ScriptedQuestions : public updates::UpdateQuestions {
 public:
  // Set before a check starts; read the records once the checks have ended.
  bool answer = true;
  std::vector<std::string> told;
  std::vector<std::string> asked;

  void hold() { held_ = true; }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  std::size_t asked_count() {
    std::lock_guard lock(mutex_);
    return asked.size();
  }
  void wait_until_asked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !asked.empty(); });
  }

  void tell_current(std::string text) override {
    std::lock_guard lock(mutex_);
    told.push_back(std::move(text));
  }
  bool ask_install(std::string text) override {
    std::unique_lock lock(mutex_);
    asked.push_back(std::move(text));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return answer;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

}  // namespace testing_support
