/*
 * Passes price-file writes to platform::write_atomic, which replaces the target whole, with the
 * file readable by everyone.
 */
#include "prices/write_atomic.hpp"

#include "platform/write_atomic.hpp"

namespace tallowmarch::prices {

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return platform::write_atomic(target, bytes, platform::FileAccess::Everyone);
}

}  // namespace tallowmarch::prices
