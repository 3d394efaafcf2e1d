// Stand-in for the card photo decoder: GetBmp decodes the stand-in photo format (sim/README.md)
// of a .wlt file into the BMP beside it. Results: 1 decoded, -1 decoding failed (the BMP could not
// be written), -2 not a .wlt file, -3 the file cannot be opened, -4 not the photo format.
#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/export.h"
#include "platform/fs/fs.h"
#include "platform/image/image.h"
#include "sim/simcore/SimState.h"

QOR_API int QOR_CALL GetBmp(char* wltPath, int type) {
  const std::string path = qorsim::toUtf8(wltPath);  // the service passes GBK
  qorsim::Call c("GetBmp", path + "," + std::to_string(type));
  if (auto r = c.scripted()) return c.done(*r);
  std::string ext = path.size() >= 4 ? path.substr(path.size() - 4) : std::string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (ext != ".wlt") return c.done(-2);
  const auto file = qor::fs::fromUtf8(path);
  const auto data = qor::image::readFile(file);
  if (!data) return c.done(-3);
  const auto photo = qorsim::decodePhoto(*data);
  if (!photo) return c.done(-4);
  qor::image::Image img{photo->width, photo->height, photo->channels, photo->pixels};
  auto bmp = file;
  bmp.replace_extension(".bmp");
  if (!qor::image::writeBmpFile(bmp, img)) return c.done(-1);
  return c.done(1);
}
