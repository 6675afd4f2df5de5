#include "files/downloads.h"

#include <filesystem>
#include <memory>

#include "files/dialog_runner.h"
#include "files/dialogs.h"
#include "platform/app.h"
#include "platform/main_thread.h"
#include "platform/runtime.h"

namespace files {
namespace {

using DownloadPtr = std::shared_ptr<WebKitDownload>;

DownloadPtr hold(WebKitDownload* download) {
  return DownloadPtr(static_cast<WebKitDownload*>(g_object_ref(download)),
                     [](WebKitDownload* d) { g_object_unref(d); });
}

// Where the engine would have put the download: the suggested name in the Downloads folder.
std::string suggested_destination(const char* suggested_filename) {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!folder) folder = g_get_home_dir();
  const std::string name = suggested_filename ? suggested_filename : "";
  return (std::filesystem::path(folder) / name).string();
}

// The download's window, when it was built to handle downloads.
platform::WebviewWindow* handling_window(platform::App& app, WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  platform::WebviewWindow* window = view ? app.windows().find_by_view(view) : nullptr;
  return window && window->handles_downloads ? window : nullptr;
}

// The download waits, neither written nor refused, until the person has answered the dialog.
gboolean handle_download(WebKitDownload* download, gchar* suggested_filename, gpointer data) {
  auto& app = *static_cast<platform::App*>(data);
  platform::WebviewWindow* window = handling_window(app, download);
  if (!window) {
    webkit_download_cancel(download);
    return TRUE;
  }
  DialogRequest request =
      download_dialog_request(window->label, suggested_destination(suggested_filename));
  app.states().get<Dialogs>().runner->show(
      std::move(request), [&app, download = hold(download)](DialogOutcome outcome) {
        std::optional<std::string> path;
        try {
          if (outcome && *outcome && !(*outcome)->empty()) path = picked_path((*outcome)->front());
        } catch (...) {
          // No place could be taken from the answer: as if none was chosen.
        }
        if (!path) {
          webkit_download_cancel(download.get());
          return;
        }
        // The grant writes grants.json: on the blocking pool, and the download goes on once
        // the file is granted, so a page told of it can read it at once.
        try {
          platform::post_blocking([&grants = app.states().get<files::Grants>(), download,
                                   path = std::move(*path)]() mutable {
            try {
              grants.grant_file(path);
            } catch (...) {
              // Granted in memory or not, the person chose the place: the download goes on.
            }
            // The download is released on the event loop, which owns it.
            platform::post_to_main([download = std::move(download), path = std::move(path)] {
              // The dialog has already asked the person before choosing an existing file.
              webkit_download_set_allow_overwrite(download.get(), TRUE);
              webkit_download_set_destination(download.get(), path.c_str());
            });
          });
        } catch (...) {
          // The grant could not even be queued: the download is refused, never left waiting.
          webkit_download_cancel(download.get());
        }
      });
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(handle_download), data);
}

}  // namespace

void attach_download_hook(platform::App& app, WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &app);
}

}  // namespace files
