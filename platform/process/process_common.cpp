/*
 * Turns raw reads from the child's output into lines. Each call first serves bytes left in the
 * buffer by an earlier read, taking up to and including the next LF. Only when the buffer is used
 * up does it call readSome for more. Bytes after the LF stay buffered for the next call.
 */
#include "platform/process/process_common.h"

#include <algorithm>
#include <cstring>

namespace qor::process::detail {

ReadResult LineReader::readLine(std::string& line, Child::Clock::time_point deadline, std::error_code& ec,
                                const ReadSome& readSome) {
  line.clear();
  ec.clear();
  for (;;) {
    const char* from = buf_ + begin_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - from) + 1 : end_ - begin_;
    // The count includes the LF, so a line of exactly kMaxLine bytes still passes.
    if (line.size() + take > Child::kMaxLine) {
      ec = std::make_error_code(std::errc::message_size);
      return ReadResult::Failed;
    }
    line.append(from, take);
    begin_ += take;
    if (lf) return ReadResult::Line;
    begin_ = end_ = 0;
    const long n = readSome(buf_, kBufferSize, deadline, ec);
    if (n == 0) return ReadResult::End;
    if (n == -1) return ReadResult::Failed;
    if (n < 0) return ReadResult::TimedOut;
    end_ = static_cast<std::size_t>(n);
  }
}

}  // namespace qor::process::detail
