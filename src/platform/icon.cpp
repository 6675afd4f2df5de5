/*
 * Builds a resource path under the given prefix and loads its picture; if that fails, GTK's
 * default icon stays unchanged.
 */
#include "platform/icon.h"

#include <gtk/gtk.h>

#include <string>

#include "platform/gobj.h"

namespace platform {

void set_default_window_icon(std::string_view resources) {
  const std::string path = std::string(resources) + "/icons/32x32.png";
  GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_resource(path.c_str(), nullptr));
  if (icon) gtk_window_set_default_icon(icon.get());
}

}  // namespace platform
