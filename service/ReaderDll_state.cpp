// The reader state the operations share.
#include "service/ReaderDll.h"

namespace qor {

std::atomic<int> m_iPort{0};
std::atomic<int> m_CurrBaud{0};
CardMsg RCardMsg;
std::array<std::uint8_t, 1024> RWltBuf{};
std::string RSAMID;

}  // namespace qor
