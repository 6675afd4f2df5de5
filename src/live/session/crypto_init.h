#pragma once

namespace live {

// Initialises libsodium once for the process, so that it picks the fastest code the processor
// runs (uninitialised, it keeps its portable code, several times slower). Every entry of the live
// code that seals, opens, derives or draws calls it first, so no program that links the engine can
// forget. When the library cannot be initialised the process stops with kCryptoInitFailure.
void require_crypto();

inline constexpr const char* kCryptoInitFailure = "libsodium could not be initialised";

}  // namespace live
