#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "carry/carry.h"
#include "carry/copy.h"

namespace carry {

// Takes the due jobs out of `carry`; a second call finds none.
std::vector<CarryJob> take_jobs(Carry& carry);

// The file work of one planned job: the try counted (and written) first, a leftover copy
// removed, the profile copied into the private folder <copy root>/<slug>, and on success the
// older grants file noted under "grants:<slug>". A failed copy records {"error": text} and leaves
// no copy behind. True when the copy is ready for a reader.
bool prepare_copy(Carry& carry, const CarryJob& job, std::uint64_t cap = kCopyCap);

// The copy folder of `slug`, when the copy root is known.
std::optional<std::filesystem::path> copy_folder(const Carry& carry, const std::string& slug);

// Removes the copy of `slug` with everything in it; failures are dropped.
void remove_copy(const Carry& carry, const std::string& slug);

inline constexpr std::string_view kGrantsKeyPrefix = "grants:";

}  // namespace carry
