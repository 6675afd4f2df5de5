#pragma once

#include <string>

namespace live::page {

// The live commands' state. Sessions and connections are added on the first live command.
struct LiveRegistry {
  LiveRegistry(std::string root, bool suite) : root(std::move(root)), suite(suite) {}

  const std::string root;
  const bool suite;
};

}  // namespace live::page
