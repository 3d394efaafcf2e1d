#include "orminth/support/CLogicError.h"

#include <array>

namespace imgStd {

namespace {

// Built while the library loads, destroyed when it unloads; never changed in between.
template <std::size_t N>
std::array<std::string, N> MakeTable() {
  std::array<std::string, N> t;
  for (std::size_t i = 0; i + 1 < N; ++i) t[i] = "A";
  return t;
}

const std::array<std::string, kToolkitMessageCount> g_toolkitMessages = MakeTable<kToolkitMessageCount>();
const std::array<std::string, kLogicMessageCount> g_logicMessages = MakeTable<kLogicMessageCount>();

}  // namespace

const std::string& ToolkitMessage(int index) {
  if (index < 0 || index >= kToolkitMessageCount) index = kToolkitMessageCount - 1;
  return g_toolkitMessages[static_cast<std::size_t>(index)];
}

const std::string& LogicMessage(int index) {
  if (index < 0 || index >= kLogicMessageCount) index = kLogicMessageCount - 1;
  return g_logicMessages[static_cast<std::size_t>(index)];
}

void RaiseLogicError(std::int32_t code) {
  const bool toolkit = code == err::kToolkit || code == err::kRegionTool;
  throw CLogicError(code, toolkit ? ToolkitMessage(code) : LogicMessage(code));
}

void RaiseOutOfMemory() { throw COutOfMemory(); }

}  // namespace imgStd
