// Stand-in for the card-picture renderer: each export writes a small valid JPEG to the path it is
// given, with a comment segment holding the export's name, its arguments converted from GBK (one
// a line) and, for a front, "photo=WxH" of the photo BMP it read ("photo=none" when it had none).
#include <string>
#include <vector>

#include "platform/export.h"
#include "platform/fs/fs.h"
#include "platform/image/image.h"
#include "sim/simcore/SimState.h"

namespace {

int render(const char* name, std::vector<const char*> args, const char* bmpPath, const char* jpgPath) {
  std::vector<std::string> texts;
  std::string joined;
  for (const char* a : args) {
    texts.push_back(qorsim::toUtf8(a));
    joined += (joined.empty() ? "" : ",") + texts.back();
  }
  qorsim::Call c(name, joined);
  if (auto r = c.scripted()) return c.done(*r);
  std::string comment = name;
  for (const auto& t : texts) comment += "\n" + t;
  if (bmpPath) {
    auto photo = qor::image::readBmpFile(qor::fs::fromUtf8(qorsim::toUtf8(bmpPath)));
    comment += photo ? "\nphoto=" + std::to_string(photo->width) + "x" + std::to_string(photo->height)
                     : std::string("\nphoto=none");
  }
  qor::image::Image side{86, 54, 3, {}};
  for (int i = 0; i < side.width * side.height; ++i) {
    side.pixels.insert(side.pixels.end(), {static_cast<std::uint8_t>(bmpPath ? 230 : 200), 225, 210});
  }
  auto jpeg = qor::image::encodeJpeg(side, 75);
  if (jpeg.size() < 2) return c.done(-1);
  comment.resize(std::min<std::size_t>(comment.size(), 65000));
  const std::size_t segLen = comment.size() + 2;
  std::vector<std::uint8_t> com = {0xFF, 0xFE, static_cast<std::uint8_t>(segLen >> 8),
                                   static_cast<std::uint8_t>(segLen & 0xFF)};
  com.insert(com.end(), comment.begin(), comment.end());
  jpeg.insert(jpeg.begin() + 2, com.begin(), com.end());
  if (!qor::image::writeFile(qor::fs::fromUtf8(qorsim::toUtf8(jpgPath)), jpeg)) return c.done(-1);
  return c.done(0);
}

}  // namespace

QOR_API int QOR_CALL Qor_GetIDFrontImage(char* name, char* sex, char* nation, char* born, char* address, char* cardNo,
                                         char* bmpPath, char* jpgPath) {
  return render("Qor_GetIDFrontImage", {name, sex, nation, born, address, cardNo, bmpPath, jpgPath}, bmpPath, jpgPath);
}

QOR_API int QOR_CALL Qor_GetIDBackImage(char* police, char* validity, char* jpgPath) {
  return render("Qor_GetIDBackImage", {police, validity, jpgPath}, nullptr, jpgPath);
}

QOR_API int QOR_CALL Qor_GetForeignerIDFrontImage(char* engName, char* name, char* sex, char* born, char* nation,
                                                  char* validity, char* police, char* cardNo, char* bmpPath,
                                                  char* jpgPath) {
  return render("Qor_GetForeignerIDFrontImage",
                {engName, name, sex, born, nation, validity, police, cardNo, bmpPath, jpgPath}, bmpPath, jpgPath);
}

QOR_API int QOR_CALL Qor_GetForeignerIDBackImage(char* jpgPath) {
  return render("Qor_GetForeignerIDBackImage", {jpgPath}, nullptr, jpgPath);
}

#ifndef QORSIM_WITHOUT_HMT_FRONT
QOR_API int QOR_CALL Qor_GetIDHMTFrontImage(char* name, char* sex, char* born, char* address, char* cardNo,
                                            char* bmpPath, char* jpgPath) {
  return render("Qor_GetIDHMTFrontImage", {name, sex, born, address, cardNo, bmpPath, jpgPath}, bmpPath, jpgPath);
}
#endif

QOR_API int QOR_CALL Qor_GetIDHMBackImage(char* police, char* validity, char* issuesTimes, char* passId,
                                          char* jpgPath) {
  return render("Qor_GetIDHMBackImage", {police, validity, issuesTimes, passId, jpgPath}, nullptr, jpgPath);
}

QOR_API int QOR_CALL Qor_GetIDTWBackImage(char* police, char* validity, char* issuesTimes, char* passId,
                                          char* jpgPath) {
  return render("Qor_GetIDTWBackImage", {police, validity, issuesTimes, passId, jpgPath}, nullptr, jpgPath);
}
