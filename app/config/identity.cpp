/*
 * Repeats at compile time the header's check that the application identifier holds no hyphen.
 */
#include "config/identity.hpp"

namespace tallowmarch::app {

static_assert(kApplicationId.find('-') == std::string_view::npos,
              "a D-Bus name element may not hold a hyphen");

}  // namespace tallowmarch::app
