// The line reading that both backends share: a 4,096-byte buffer over the child's output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

#include "platform/process/process.h"

namespace qor::process::detail {

// Reads at most `size` bytes, waiting until the deadline: the count, 0 at the end of the output,
// -1 on error (ec set), -2 when the deadline passed.
using ReadSome =
    std::function<long(char* buf, std::size_t size, Child::Clock::time_point deadline, std::error_code& ec)>;

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  ReadResult readLine(std::string& line, Child::Clock::time_point deadline, std::error_code& ec,
                      const ReadSome& readSome);
  // Forgets what is buffered.
  void clear() { begin_ = end_ = 0; }

 private:
  char buf_[kBufferSize];
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace qor::process::detail
