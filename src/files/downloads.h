#pragma once

#include <webkit2/webkit2.h>

namespace platform {
class App;
}

namespace files {

// Sends every download of the context's web views through `handle_download`: a window built to
// handle downloads asks the person where to save with a Save dialog and grants the pick; a
// download anywhere else (no view, or a window built without the handler) is cancelled, so the
// engine never saves into a folder on its own.
void attach_download_hook(platform::App& app, WebKitWebContext* context);

}  // namespace files
