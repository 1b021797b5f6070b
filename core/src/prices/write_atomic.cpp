// Placeholder until the atomic writer lands: writes in place.
#include "prices/write_atomic.hpp"

#include <fstream>

namespace tallowmarch::prices {
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) return std::unexpected(CoreError::Io(target, std::string("write failed")));
  return {};
}
}  // namespace tallowmarch::prices
