// The seeding of the random engine behind qv::Uuid.
#pragma once

#include <cstdint>
#include <functional>
#include <random>

namespace qv {

// An engine whose whole state comes from the entropy source: one 32-bit draw
// per 32 bits of engine state (624 draws). Two engines share a stream only
// when every draw was the same, so ids of separate runs do not repeat.
// entropy is called on the caller's thread only.
std::mt19937_64 SeedUuidEngine(const std::function<uint32_t()>& entropy);

}  // namespace qv
