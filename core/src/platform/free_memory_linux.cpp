/*
 * On glibc, malloc_trim releases the heap's free memory; elsewhere nothing happens.
 */
#include "platform/free_memory.hpp"

#include <malloc.h>

namespace tallowmarch::platform {

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tallowmarch::platform
