/*
 * Walks a value tree and adds up its memory, with each call counting its own record, so an array
 * of two 3-byte texts comes to three records plus 6 bytes.
 */
#include "live/msg/value_size.h"

namespace live {

std::size_t held_bytes(const Value& value) {
  std::size_t total = sizeof(Value);
  if (const auto text = value.str_bytes()) return total + text->size();
  if (const auto bytes = value.as_bin()) return total + bytes->size();
  if (const Ext* ext = value.as_ext()) return total + ext->data.size();
  if (const Array* items = value.as_array()) {
    for (const Value& item : *items) total += held_bytes(item);
  } else if (const Map* entries = value.as_map()) {
    // Keys are full values too, so each entry adds at least two records.
    for (const auto& [key, item] : *entries) total += held_bytes(key) + held_bytes(item);
  }
  return total;
}

}  // namespace live
