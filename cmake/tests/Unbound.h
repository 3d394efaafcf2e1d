// Unbinds a bound library entry (a function pointer of the reader state) for the life of the
// object, so that a test sees the call answer as an unbound one does.
#pragma once

namespace qor::testsupport {

template <typename Fn>
struct Unbound {
  explicit Unbound(Fn& e) : entry(e), saved(e) { entry = nullptr; }
  ~Unbound() { entry = saved; }
  Fn& entry;
  Fn saved;
};

}  // namespace qor::testsupport
