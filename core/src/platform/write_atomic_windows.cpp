#include "platform/write_atomic.hpp"

namespace tallowmarch::platform {

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          FileAccess access) {
  return write_atomic(target, bytes, access, {});
}

Result<void> write_atomic(const std::filesystem::path& target, std::string_view, FileAccess,
                          const WriteAtomicHooks&) {
  return std::unexpected(CoreError::Io(target, "not yet"));
}

}  // namespace tallowmarch::platform
