#pragma once

#include <string_view>

#include <tallowmarch/error.hpp>

namespace tallowmarch::app {

// The argument with which the autostart entry starts the program: the window
// stays hidden unless this is a first run.
inline constexpr std::string_view kHiddenArgument = "--hidden";

// Keeps the program's start at log-in. The entry itself is the setting's only
// store: nothing else records whether it is on. Errors carry the system's text.
class AutostartRegistrar {
 public:
  virtual ~AutostartRegistrar() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  virtual Result<bool> is_enabled() const = 0;
  // At each start: an entry that is on but starts another executable (an
  // older install, a build folder) is made to start this one; an entry that
  // is off stays off.
  virtual Result<void> follow_executable() { return {}; }
};

}  // namespace tallowmarch::app
