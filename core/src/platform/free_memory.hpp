#pragma once

namespace tallowmarch::platform {

// Hands the memory the process has freed back to the system, where the
// allocator keeps it for reuse (glibc keeps freed blocks inside its heap,
// however large; Windows returns large blocks at once, so there it does
// nothing).
void return_free_memory();

}  // namespace tallowmarch::platform
