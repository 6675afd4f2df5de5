/*
 * Gives up the bus name and then replaces the process image. The release is best effort: without a
 * connection or an id it is skipped, and its result never stops the exec.
 */
#include "updates/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/gobj.h"

namespace updates {
namespace {

constexpr int kReleaseTimeoutMs = 5000;

void release_bus_name(GApplication* app) {
  GDBusConnection* bus = app ? g_application_get_dbus_connection(app) : nullptr;
  const char* name = app ? g_application_get_application_id(app) : nullptr;
  if (!bus || !name) return;
  GError* raw_error = nullptr;
  // Blocks for at most 5000 ms. The call takes over the floating argument tuple, so only the reply
  // needs an unref.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kReleaseTimeoutMs,
      nullptr, &raw_error);
  platform::GErrorPtr error(raw_error);
  if (reply) g_variant_unref(reply);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace

std::expected<void, std::string> restart_program(GApplication* app,
                                                 const std::filesystem::path& program) {
  release_bus_name(app);
  const std::string path = program.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  // Reached only when execv failed, since success does not return; errno still holds its reason.
  return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace updates
