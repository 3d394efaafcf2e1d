/*
 * Turns error codes into thrown exceptions: the code picks one of two message tables and is itself
 * the index into it.
 */
#include "orminth/support/CLogicError.h"

namespace imgStd {

namespace {

// Written once while the library loads, never changed afterwards.
constexpr const char* kToolkitMessages[kToolkitMessageCount] = {"A", "A", "A", "A", "A", ""};
constexpr const char* kLogicMessages[kLogicMessageCount] = {"A", "A", "A", "A", "A", "A", "A", "A", "A", "A", "A", "A",
                                                            "A", "A", "A", "A", "A", "A", "A", "A", "A", "A", "A", ""};

}  // namespace

const char* ToolkitMessage(int index) {
  // Clamping to the last entry lets any code, negative or large, give a message without reading
  // outside the table.
  if (index < 0 || index >= kToolkitMessageCount) index = kToolkitMessageCount - 1;
  return kToolkitMessages[index];
}

const char* LogicMessage(int index) {
  if (index < 0 || index >= kLogicMessageCount) index = kLogicMessageCount - 1;
  return kLogicMessages[index];
}

void RaiseLogicError(std::int32_t code) {
  // For example, code 5 reads entry 5 of the toolkit table, while code 14 reads entry 14 of the
  // logic table.
  const bool toolkit = code == err::kToolkit || code == err::kRegionTool;
  throw CLogicError(code, toolkit ? ToolkitMessage(code) : LogicMessage(code));
}

void RaiseOutOfMemory() { throw COutOfMemory(); }

}  // namespace imgStd
