#include <tallowmarch/error.hpp>

#include "platform/error_text.hpp"

namespace tallowmarch {

// Beside the system's error texts rather than with the rest of CoreError, so
// that error/ needs nothing of the platform layer, which returns CoreError.
CoreError CoreError::Io(std::filesystem::path path, std::error_code code) {
  return Io(std::move(path), platform::os_error_text(code), code);
}

}  // namespace tallowmarch
