/*
 * Puts each address to the caller's predicate, then starts GIO's asynchronous launch; the listener
 * travels as a heap copy through the callback's user data to on_launched, while a refusal is
 * reported before the opener returns.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include <memory>

namespace platform {
namespace {

constexpr std::string_view kNotOpenedOutside = "this address is not opened outside the shell";

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the heap copy, so it is freed even when nobody listens.
  std::unique_ptr<OpenDone> done(static_cast<OpenDone*>(data));
  g_autoptr(GError) error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri_finish(result, &error);
  if (!done || !*done) return;
  try {
    if (launched)
      (*done)({});
    else
      (*done)(std::unexpected(std::string(error ? error->message : "the address was not opened")));
  } catch (...) {
    // A listener's failure stays with the listener.
  }
}

}  // namespace

SystemOpener desktop_opener(std::function<bool(std::string_view url)> may_open) {
  return [may_open = std::move(may_open)](const std::string& url, OpenDone done) {
    // An empty predicate refuses every address.
    if (!may_open || !may_open(url)) {
      if (done) done(std::unexpected(std::string(kNotOpenedOutside)));
      return;
    }
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, on_launched,
                                            new OpenDone(std::move(done)));
  };
}

}  // namespace platform
