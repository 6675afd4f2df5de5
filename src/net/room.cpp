/*
 * Picks the connection to evict in one pass over facts that already include the verdict of
 * Progress.
 */
#include "net/room.h"

#include <tuple>

namespace net {

void Progress::look(std::uint64_t bytes, Clock::time_point now) {
  // An early look leaves the baseline alone, so frequent looks can't keep restarting the window.
  if (now - at_ < kProgressWindow) return;
  moving_ = bytes > bytes_;
  bytes_ = bytes;
  at_ = now;
}

std::optional<std::size_t> choose_victim(std::span<const SlotFacts> slots, const RoomRules& rules) {
  // Lower goes first.
  const auto rank = [&](const SlotFacts& s) {
    const std::size_t crowd = rules.many_addresses ? s.address_holds : 0;
    // Complementing makes the largest count the smallest key: ~5 sorts before ~2.
    return std::tuple(!s.refused, ~crowd, s.shown, s.moving, s.accepted_at);
  };
  std::optional<std::size_t> victim;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const SlotFacts& s = slots[i];
    if (rules.only_newcomers_address && !s.newcomers_address) continue;
    if (!s.refused) {
      if (s.shown >= rules.kept_from) continue;
      if (rules.many_addresses && s.address_holds == 1 && s.moving) continue;
    }
    // On equal ranks the earlier index stays.
    if (!victim || rank(s) < rank(slots[*victim])) victim = i;
  }
  return victim;
}

}  // namespace net
