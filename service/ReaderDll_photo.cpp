// The card photo (decoded by the outside photo decoder through files in the data folder) and the
// card pictures rendered by the outside picture library.
#include <functional>
#include <optional>

#include "platform/charset/charset.h"
#include "platform/fs/fs.h"
#include "platform/image/image.h"
#include "service/DllBinder.h"
#include "service/Log.h"
#include "service/ReaderDll.h"

namespace qor {
namespace {

namespace stdfs = std::filesystem;

std::string u8(const stdfs::path& p) { return fs::toUtf8(p); }

// Zero-terminated byte text for an outside library.
char* StrPtr(std::string& s) { return s.data(); }

constexpr auto kOwnerOnly = stdfs::perms::owner_read | stdfs::perms::owner_write;

// Writes RWltBuf to `wlt` whole or not at all, so that no cut photo file is ever decoded or left;
// false after logging the failure. Not waiting for the disk: a photo file that a power cut left
// short goes at the next start.
bool writeWlt(const stdfs::path& wlt) {
  auto step = fs::WriteStep::Create;
  const std::error_code ec =
      fs::writeAtomically(wlt, std::string_view(reinterpret_cast<const char*>(RWltBuf.data()), RWltBuf.size()),
                          kOwnerOnly, &step, fs::Flush::No);
  if (!ec) return true;
  log::printf("%s %s err=%s", u8(wlt).c_str(), step == fs::WriteStep::Create ? "Create" : "Write",
              ec.message().c_str());
  return false;
}

int callGetBmp(const stdfs::path& wlt) {
  std::string gbk = charset::utf8ToGbk(u8(wlt));
  std::uint32_t err;
  const int r = dll::call(err, _wltGetBmp, StrPtr(gbk), 2);
  // Its line follows a result other than 1, whatever the last error (unlike dll::callLogged).
  if (r != 1) dll::logResult("GetBmp", r, err);
  return r;
}

// One decoding attempt in `folder`: the photo files are named after the card's holder.
int decodeIn(const stdfs::path& folder, int quality, bool fallback) {
  if (!_wltGetBmp) return 11001;
  std::error_code ec;
  fs::createDirectories(folder, ec);
  const std::string base = fileNamePart(RCardMsg.Name) + "_" + fileNamePart(RCardMsg.CardNo);
  const auto wlt = fs::joinInside(folder, base + ".wlt");
  const auto bmp = fs::joinInside(folder, base + ".bmp");
  if (!wlt || !bmp) {
    log::printf("%s Create err=%s", (base + ".wlt").c_str(), "outside the data folder");
    return 13000;
  }
  if (!writeWlt(*wlt)) return 13000;
  removeIfExist(*bmp);
  const int r = callGetBmp(*wlt);
  if (r != 1) {
    removeIfExist(*bmp);  // whatever a failed decoding wrote
    if (fallback) return GetPhoto2(quality);
    RCardMsg.PhotoBase64.clear();
    return r;
  }
  RCardMsg.PhotoBase64 = Img2Base64(*bmp, quality);
  removeIfExist(*bmp);
  return 1;
}

}  // namespace

std::string fileNamePart(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

stdfs::path getAppDataDirectory() {
  const stdfs::path dir = fs::appDataDir() / "Qoravint";
  std::error_code ec;
  fs::createOwnerOnlyDirectory(dir, ec);
  return dir;
}

stdfs::path getCurrentDirectory() {
  std::error_code ec;
  const stdfs::path dir = stdfs::absolute(fs::programDir(), ec);
  if (ec) {
    log::printf("获得程序当前路径失败 :%s", ec.message().c_str());
    return {};
  }
  return dir;
}

namespace {

bool isRegularFile(const stdfs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == stdfs::file_type::regular;
}

}  // namespace

// The temporary files of the photo road's whole-file writes; beside every .wlt, the BMP and JPEG
// made from it, which a read always removes; a .wlt that is not whole (cut by an earlier version);
// the pictures' working files. The program folder, where a decoding is tried again, is left alone:
// the instances of every user of the machine share it.
void removePhotoLeftovers() {
  const stdfs::path folder = getAppDataDirectory();
  std::error_code ec;
  std::vector<stdfs::path> gone;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isRegularFile(*it)) continue;
    const stdfs::path& p = it->path();
    const std::string name = u8(p.filename());
    if (name.ends_with(".wlt.tmp") || name.ends_with(".jpg.tmp") || name == "tmp.bmp" || name == "tmp.jpg") {
      gone.push_back(p);
    } else if (p.extension() == ".wlt") {
      std::error_code sizeError;
      if (stdfs::file_size(p, sizeError) != RWltBuf.size() && !sizeError) gone.push_back(p);
      for (const char* made : {".bmp", ".jpg"}) gone.push_back(stdfs::path(p).replace_extension(made));
    }
  }
  for (const auto& p : gone) removeIfExist(p);
}

void removeIfExist(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(path, ec)) || ec) return;
  if (!stdfs::remove(path, ec) && ec) {
    log::line("file remove Error!");
    log::line(ec.message());
  }
}

std::string photoResultText(int code) {
  switch (code) {
    case 1: return "相片解码解码正确";
    case 0: return "调用sdtapi.dll错误";
    case -1: return "相片解码错误";
    case -2: return "wlt文件后缀错误";
    case -3: return "wlt文件打开错误";
    case -4: return "wlt文件格式错误";
    case -6: return "设备连接错误";
    case -10: return "照片未解码";
    case 11001: return "加载 GetBmp 函数失败";
    case 12000: return "转码初始化错误";
    case 13000: return "创建wlt文件错误";
    default: return "无法解析的错误";
  }
}

int GetPhoto(int quality) {
  if (!_wltGetBmp) return 11001;
  return decodeIn(getAppDataDirectory(), quality, true);
}

int GetPhoto2(int quality) {
  if (!_wltGetBmp) return 11001;
  return decodeIn(getCurrentDirectory(), quality, false);
}

int GetPhoto1(int /*quality*/, const stdfs::path& photoPath) {
  if (!_wltGetBmp) return 11001;
  const stdfs::path wlt = getAppDataDirectory() / "tmp.wlt";
  if (!writeWlt(wlt)) return 13000;
  removeIfExist(photoPath);
  const int r = callGetBmp(wlt);
  // A failure leaves no BMP: the picture gets the path of a missing file, never a cut one.
  if (r != 1) removeIfExist(photoPath);
  return r;
}

CompressResult compressBmp(const stdfs::path& path, int compressType, int quality) {
  CompressResult out;
  if (compressType != 2) {
    out.error = "unsupported compression type";
    return out;
  }
  std::string p = u8(path);
  if (p.size() >= 4 && p.compare(p.size() - 4, 4, ".bmp") == 0) p.resize(p.size() - 4);
  out.path = fs::fromUtf8(p + ".jpg");
  std::string err;
  const auto img = image::readBmpFile(path, &err);
  if (!img) {
    out.error = err;
    return out;
  }
  const auto jpeg = image::encodeJpeg(*img, quality, &err);
  if (jpeg.empty()) {
    out.error = err;
    return out;
  }
  // A working file, read and removed at once.
  const std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  if (const std::error_code ec = fs::writeAtomically(out.path, bytes, kOwnerOnly, nullptr, fs::Flush::No)) {
    out.error = "cannot write " + u8(out.path) + ": " + ec.message();
  }
  return out;
}

std::string Img2Base64(const stdfs::path& path, int quality) {
  const CompressResult c = compressBmp(path, 2, quality);
  if (!c.error.empty()) {
    log::printf("compressBmp fail,err=%s", c.error.c_str());
    removeIfExist(c.path);
    return {};
  }
  const auto data = image::readFile(c.path);
  removeIfExist(c.path);
  return data ? image::base64Encode(*data) : std::string();
}

// ---- Card pictures -----------------------------------------------------------------------------

std::string dottedDate(std::string_view t) {
  if (t.size() != 8) return std::string(t);
  for (char c : t) {
    if (c < '0' || c > '9') return std::string(t);
  }
  const int y = std::stoi(std::string(t.substr(0, 4))), m = std::stoi(std::string(t.substr(4, 2))),
            d = std::stoi(std::string(t.substr(6, 2)));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::string(t);
  return std::string(t.substr(0, 4)) + "." + std::string(t.substr(4, 2)) + "." + std::string(t.substr(6, 2));
}

namespace {

std::string validity() { return dottedDate(RCardMsg.UserLifeB) + "-" + dottedDate(RCardMsg.UserLifeE); }

// The common steps of a picture: fresh working files, the photo BMP for a front, the export call
// with GBK texts, and the JPEG it wrote as base64. No working file outlives the call.
std::string picture(bool bound, bool front, std::vector<std::string> texts,
                    const std::function<void(std::vector<std::string>&, char* bmp, char* jpg)>& invoke) {
  if (!bound) return {};
  const stdfs::path dir = getAppDataDirectory();
  const stdfs::path jpg = dir / "tmp.jpg", bmp = dir / "tmp.bmp";
  // A file of an earlier card must never stand in for this card's picture.
  removeIfExist(jpg);
  removeIfExist(bmp);
  if (front) GetPhoto1(100, bmp);
  for (auto& t : texts) t = charset::utf8ToGbk(t);
  std::string bmpGbk = charset::utf8ToGbk(u8(bmp)), jpgGbk = charset::utf8ToGbk(u8(jpg));
  invoke(texts, front ? StrPtr(bmpGbk) : nullptr, StrPtr(jpgGbk));
  removeIfExist(bmp);
  const auto data = image::readFile(jpg);
  removeIfExist(jpg);
  return data ? image::base64Encode(*data) : std::string();
}

}  // namespace

std::string getIDFrontImg() {
  const CardMsg& m = RCardMsg;
  return picture(_qor_GetIDFrontImage, true, {m.Name, m.Sex, m.Nation, m.Born, m.Address, m.CardNo},
                 [](auto& t, char* bmp, char* jpg) {
                   _qor_GetIDFrontImage(t[0].data(), t[1].data(), t[2].data(), t[3].data(), t[4].data(), t[5].data(),
                                        bmp, jpg);
                 });
}

std::string getIDBackImg() {
  return picture(_qor_GetIDBackImage, false, {RCardMsg.Police, validity()},
                 [](auto& t, char*, char* jpg) { _qor_GetIDBackImage(t[0].data(), t[1].data(), jpg); });
}

std::string getIDHMTFrontImg() {
  const CardMsg& m = RCardMsg;
  return picture(_qor_GetIDHMTFrontImage, true, {m.Name, m.Sex, m.Born, m.Address, m.CardNo},
                 [](auto& t, char* bmp, char* jpg) {
                   _qor_GetIDHMTFrontImage(t[0].data(), t[1].data(), t[2].data(), t[3].data(), t[4].data(), bmp, jpg);
                 });
}

namespace {
std::string hmtBack(FnImage5 fn) {
  const CardMsg& m = RCardMsg;
  return picture(fn, false, {m.Police, validity() + " " + m.IssuesTimes, m.IssuesTimes, m.PassID},
                 [fn](auto& t, char*, char* jpg) { fn(t[0].data(), t[1].data(), t[2].data(), t[3].data(), jpg); });
}
}  // namespace

std::string getIDHMBackImg() { return hmtBack(_qor_GetIDHMBackImage); }
std::string getIDTwBackImg() { return hmtBack(_qor_GetIDTWBackImage); }

std::string getForeignerIDFrontImage() {
  const CardMsg& m = RCardMsg;
  return picture(_qor_GetForeignerIDFrontImage, true,
                 {m.EngName, m.Name, m.Sex == "男" ? "男/M" : "女/F", dottedDate(m.Born), m.Nation, validity(),
                  m.Police, m.CardNo},
                 [](auto& t, char* bmp, char* jpg) {
                   _qor_GetForeignerIDFrontImage(t[0].data(), t[1].data(), t[2].data(), t[3].data(), t[4].data(),
                                                 t[5].data(), t[6].data(), t[7].data(), bmp, jpg);
                 });
}

std::string getForeignerIDBackImage() {
  return picture(_qor_GetForeignerIDBackImage, false, {},
                 [](auto&, char*, char* jpg) { _qor_GetForeignerIDBackImage(jpg); });
}

}  // namespace qor
