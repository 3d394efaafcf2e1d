#include <iconv.h>

#include <cerrno>
#include <stdexcept>

#include "platform/charset/charset.h"

namespace qor::charset {
namespace {

// glibc's CP936 is Windows code page 936 (GBK with the euro sign at 0x80).
constexpr const char* kGbk = "CP936";

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Converts `in`; for each unit that cannot be converted, appends `bad` to the output and skips
// `skip(in, left)` input bytes.
template <typename Skip>
std::string convert(const char* to, const char* from, std::string_view input, std::string_view bad, Skip skip) {
  Iconv cd(to, from);
  std::string out;
  char* in = const_cast<char*>(input.data());
  std::size_t inLeft = input.size();
  char buf[1024];
  while (inLeft > 0) {
    char* o = buf;
    std::size_t oLeft = sizeof buf;
    const std::size_t r = iconv(cd.get(), &in, &inLeft, &o, &oLeft);
    out.append(buf, sizeof buf - oLeft);
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (truncated at the end): replace and go on.
      const std::size_t n = std::min(skip(in, inLeft), inLeft);
      out.append(bad);
      in += n;
      inLeft -= n;
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

}  // namespace

std::u16string gbkToUtf16(std::string_view gbk) {
  static const char kFffdLe[] = {static_cast<char>(0xFD), static_cast<char>(0xFF)};
  const std::string bytes = convert("UTF-16LE", kGbk, gbk, std::string_view(kFffdLe, 2),
                                    [](const char*, std::size_t) { return std::size_t{1}; });
  std::u16string out(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

std::string utf16ToGbk(std::u16string_view utf16) {
  const std::u16string clean = bmpOnly(utf16);
  std::string le(clean.size() * 2, '\0');
  for (std::size_t i = 0; i < clean.size(); ++i) {
    le[2 * i] = static_cast<char>(clean[i] & 0xFF);
    le[2 * i + 1] = static_cast<char>(clean[i] >> 8);
  }
  return convert(kGbk, "UTF-16LE", le, "?", [](const char*, std::size_t) { return std::size_t{2}; });
}

}  // namespace qor::charset
