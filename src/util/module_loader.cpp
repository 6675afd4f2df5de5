#include "util/module_loader.h"

#include <gmodule.h>

#include <system_error>

namespace util {

std::filesystem::path own_modules_dir() {
  const std::filesystem::path build_dir(QM_MODULES_BUILD_DIR);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto tree = build_dir.parent_path().string();
  if (!ec && exe.string().starts_with(tree + "/")) return build_dir;
  return std::filesystem::path(QM_MODULES_INSTALL_DIR);
}

std::expected<void*, std::string> own_module_symbol(std::string_view name, const char* symbol) {
  const std::string file = (own_modules_dir() / ("lib" + std::string(name) + ".so")).string();
  // Resolved in full now, so that a missing library is this error and not a crash on first call;
  // local, so that its copies of our helpers never stand in for the program's.
  GModule* module = g_module_open(file.c_str(), G_MODULE_BIND_LOCAL);
  if (module == nullptr)
    return std::unexpected("the module " + std::string(name) +
                           " could not be loaded: " + g_module_error());
  // Never unloaded: objects it made (and their code) may outlive any one caller.
  g_module_make_resident(module);
  gpointer address = nullptr;
  if (!g_module_symbol(module, symbol, &address) || address == nullptr)
    return std::unexpected("the module " + std::string(name) + " has no " + symbol);
  return address;
}

}  // namespace util
