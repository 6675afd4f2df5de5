#include "platform/icon.h"

#include <gtk/gtk.h>

#include "platform/gobj.h"

namespace platform {

void set_default_window_icon() {
  GObjectPtr<GdkPixbuf> icon(
      gdk_pixbuf_new_from_resource("/com/quillmar/orvane/icons/32x32.png", nullptr));
  if (icon) gtk_window_set_default_icon(icon.get());
}

}  // namespace platform
