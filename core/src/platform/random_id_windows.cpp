#include "platform/random_id.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/win32.hpp"
// after windows.h, whose types it uses
#include <bcrypt.h>

namespace tallowmarch::platform {

namespace {

bool system_random(void* out, ULONG size) {
  return BCRYPT_SUCCESS(
      ::BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), size, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace

std::string random_uuid() {
  std::array<unsigned char, 16> b{};
  // The system's generator fails only when the process is beyond repair.
  if (!system_random(b.data(), b.size())) std::abort();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::optional<uint64_t> random_seed() {
  uint64_t seed = 0;
  if (!system_random(&seed, sizeof seed)) return std::nullopt;
  return seed;
}

}  // namespace tallowmarch::platform
