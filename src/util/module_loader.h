#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// Parts of the program built as modules of their own (the HTTP client on libcurl, the mDNS
// responder on Avahi's client), so that the libraries they stand on are loaded when a feature
// first needs them instead of before `main`, where every start-up would pay for them.

// What a module exports: its one entry point, with C linkage so that its name is predictable.
#define QM_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace util {

// The folder the modules are loaded from, fixed at build time and never taken from the
// environment: the build tree's for a program run from inside the build tree, the installed one
// otherwise.
std::filesystem::path own_modules_dir();

// The address of `symbol` in the module `name` ("lib<name>.so" in `own_modules_dir()`), loaded on
// first use and kept for the rest of the process (what it hands out may live as long). Reads the
// disk: never called on the event loop. The error names the module and what failed.
std::expected<void*, std::string> own_module_symbol(std::string_view name, const char* symbol);

// The same, typed as the function the module exports.
template <class Fn>
std::expected<Fn*, std::string> own_module_function(std::string_view name, const char* symbol) {
  auto address = own_module_symbol(name, symbol);
  if (!address) return std::unexpected(std::move(address.error()));
  return reinterpret_cast<Fn*>(*address);
}

}  // namespace util
