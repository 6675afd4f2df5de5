#pragma once

#include <webkit2/webkit-web-extension.h>

namespace platform::webext {

// Outside pages never load in a suite view, in any frame: watches each request `page` makes and
// refuses those (telling the shell of a refused main-frame load, which goes to the browser).
void refuse_outside_loads(WebKitWebPage* page);

}  // namespace platform::webext
