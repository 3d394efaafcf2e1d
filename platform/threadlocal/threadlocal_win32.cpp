#include <windows.h>

#include <atomic>

#include "platform/threadlocal/threadlocal.h"

namespace qor::threadlocal {

namespace {

// Slots with a clean-up, looked at by the thread-detach callback of the module that holds them.
constexpr int kMaxCleanups = 32;
struct Entry {
  std::atomic<DWORD> index{TLS_OUT_OF_INDEXES};
  std::atomic<Cleanup> cleanup{nullptr};
};
Entry g_entries[kMaxCleanups];

void RunCleanups() {
  for (Entry& e : g_entries) {
    const DWORD index = e.index.load(std::memory_order_acquire);
    const Cleanup cleanup = e.cleanup.load(std::memory_order_acquire);
    if (index == TLS_OUT_OF_INDEXES || !cleanup) continue;
    const DWORD lastError = GetLastError();
    void* value = TlsGetValue(index);
    SetLastError(lastError);
    if (value) {
      TlsSetValue(index, nullptr);
      cleanup(value);
    }
  }
}

void NTAPI OnTlsEvent(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH) RunCleanups();
}

}  // namespace

bool alloc(Slot& slot, Cleanup cleanup) {
  const DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return false;
  if (cleanup) {
    bool registered = false;
    for (Entry& e : g_entries) {
      // An entry is claimed through its clean-up in one step, so that two threads allocating at
      // once never share an entry; its index is published afterwards.
      Cleanup none = nullptr;
      if (!e.cleanup.compare_exchange_strong(none, cleanup, std::memory_order_acq_rel)) continue;
      e.index.store(index, std::memory_order_release);
      registered = true;
      break;
    }
    if (!registered) {
      TlsFree(index);
      return false;
    }
  }
  slot.id = static_cast<std::uintptr_t>(index);
  return true;
}

void free(Slot slot) {
  const DWORD index = static_cast<DWORD>(slot.id);
  for (Entry& e : g_entries) {
    DWORD expected = index;
    if (e.index.compare_exchange_strong(expected, TLS_OUT_OF_INDEXES)) e.cleanup.store(nullptr);
  }
  TlsFree(index);
}

void* get(Slot slot) {
  // TlsGetValue clears the thread's last error on success, as callers of the exports see it
  // on Windows; the value is left as the system leaves it.
  return TlsGetValue(static_cast<DWORD>(slot.id));
}

bool set(Slot slot, void* value) { return TlsSetValue(static_cast<DWORD>(slot.id), value) != 0; }

}  // namespace qor::threadlocal

// The loader calls the callbacks of this section for the module (program or DLL) that links
// this file, on every thread's detach.
extern "C" {
__attribute__((section(".CRT$XLF"), used)) PIMAGE_TLS_CALLBACK qor_threadlocal_callback = qor::threadlocal::OnTlsEvent;
}
