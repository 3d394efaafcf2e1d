// Thread-local slots: one pointer per thread, with a clean-up that runs for a thread's non-null
// value when that thread ends (pthread key destructor | TLS callback on thread detach).
// Freeing a slot does not run the clean-up for values still held.
#pragma once

#include <cstdint>

namespace qor::threadlocal {

using Cleanup = void (*)(void* value);

struct Slot {
  std::uintptr_t id = 0;
};

// False when the system has no slot left.
bool alloc(Slot& slot, Cleanup cleanup);
void free(Slot slot);
void* get(Slot slot);
bool set(Slot slot, void* value);

}  // namespace qor::threadlocal
