// The algorithm's only error report: an integer code with a message. The engine's entry
// operations catch it and hand back a neutral result.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace imgStd {

class CLogicError : public std::logic_error {
 public:
  CLogicError(std::int32_t code, const std::string& message)
      : std::logic_error(message), m_message(message), m_code(code) {}
  CLogicError(const CLogicError&) = default;
  ~CLogicError() override = default;

  std::int32_t Code() const noexcept { return m_code; }
  const std::string& Message() const noexcept { return m_message; }

 private:
  std::string m_message;
  std::int32_t m_code;
};

// Codes raised inside the library.
namespace err {
inline constexpr std::int32_t kNoImage = 1;
inline constexpr std::int32_t kToolkit = 3;
inline constexpr std::int32_t kRegionTool = 5;
inline constexpr std::int32_t kOldTemplateVersion = 14;
inline constexpr std::int32_t kTemplateHeader = 15;
inline constexpr std::int32_t kParameter = 20;
inline constexpr std::int32_t kChecksum = 21;
}  // namespace err

// Message tables: table 1 (6 entries) serves the image toolkit and the region tools, table 2
// (24 entries) everything else. Out-of-range indexes give the empty last entry.
inline constexpr int kToolkitMessageCount = 6;
inline constexpr int kLogicMessageCount = 24;
const char* ToolkitMessage(int index);
const char* LogicMessage(int index);

// Raises code with the message its table holds for it (codes 3 and 5 use table 1).
[[noreturn]] void RaiseLogicError(std::int32_t code);

// Out of memory, exhausted pool or a bad pool hand-back: std::bad_alloc with the text
// "bad allocation".
class COutOfMemory : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};
[[noreturn]] void RaiseOutOfMemory();

}  // namespace imgStd
