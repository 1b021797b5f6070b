/*
 * Returning freed memory to the system does nothing on Windows.
 */
#include "platform/free_memory.hpp"

namespace tallowmarch::platform {

void return_free_memory() {}

}  // namespace tallowmarch::platform
