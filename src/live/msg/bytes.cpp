// The live library's anchor: it keeps the library non-empty while it grows file by file.
#include "live/msg/bytes.h"
