/*
 * Maps each slot onto a pthread key held in Slot::id; the clean-up becomes the key's destructor,
 * and get and set act only on the calling thread's value.
 */
#include <pthread.h>

#include "platform/threadlocal/threadlocal.h"

namespace qor::threadlocal {

bool alloc(Slot& slot, Cleanup cleanup) {
  pthread_key_t key;
  if (pthread_key_create(&key, cleanup) != 0) return false;
  slot.id = static_cast<std::uintptr_t>(key);
  return true;
}

void free(Slot slot) { pthread_key_delete(static_cast<pthread_key_t>(slot.id)); }

void* get(Slot slot) { return pthread_getspecific(static_cast<pthread_key_t>(slot.id)); }

bool set(Slot slot, void* value) { return pthread_setspecific(static_cast<pthread_key_t>(slot.id), value) == 0; }

}  // namespace qor::threadlocal
