/*
 * Gets UUIDs from libuuid and 64-bit seeds from getrandom; a failed or short getrandom read gives
 * nothing.
 */
#include "platform/random_id.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

namespace tallowmarch::platform {

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::optional<uint64_t> random_seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) return std::nullopt;
  return seed;
}

}  // namespace tallowmarch::platform
