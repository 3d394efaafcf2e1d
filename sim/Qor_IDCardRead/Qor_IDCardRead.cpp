// Stand-in for the outside identity-card library of the serial reader. It plays the card side
// itself: the record of a sample card (or the one the test left in the state folder), a fixed
// security-module identifier, and results chosen by the test.
//
// State folder $QORSIM_DIR (all optional):
//   Qor_IDCardRead.ini     lines "Name=result" (Name without "Qor_": OpenPort, ClosePort,
//                          StartFindIDCard, SelectIDCard, ReadMsg, GetSAMID; default 0) and
//                          "open_port=1": Qor_OpenPort really opens COM<n>, and the card calls
//                          fail (2) while it is not open; tests see so that the port was released.
//   Qor_IDCardRead.record  531 bytes returned by Qor_ReadMsg in place of the sample card.
//   Qor_IDCardRead.log     one line per call: "Qor_ReadMsg(1, 0) = 0".
//   photo.bmp              the sample card's photo (the working folder without a state folder).
#include "trevalin/Qor_IDCardRead.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/charset/charset.h"
#include "platform/serial/serial.h"

namespace {

constexpr std::size_t kRecordSize = 531;
constexpr unsigned char kSamId[16] = {0x05, 0x00, 0x01, 0x00, 0x2A, 0x00, 0x00, 0x00,
                                      0x40, 0xE2, 0x01, 0x00, 0x15, 0xCD, 0x5B, 0x07};

std::string stateDir() {
  const char* dir = std::getenv("QORSIM_DIR");
  return dir != nullptr ? dir : "";
}

std::string inState(const std::string& name) {
  const std::string dir = stateDir();
  return dir.empty() ? name : dir + "/" + name;
}

std::map<std::string, std::string> settings() {
  std::map<std::string, std::string> out;
  if (stateDir().empty()) return out;
  std::ifstream in(inState("Qor_IDCardRead.ini"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

int resultOf(const std::string& name) {
  const auto s = settings();
  const auto it = s.find(name);
  return it == s.end() ? 0 : std::atoi(it->second.c_str());
}

bool opensPort() {
  const auto s = settings();
  const auto it = s.find("open_port");
  return it != s.end() && it->second == "1";
}

// "Name(a) = r" or "Name(a, b) = r".
void logCall(const char* name, int a, const int* b, int result) {
  if (stateDir().empty()) return;
  char line[96];
  if (b != nullptr) {
    std::snprintf(line, sizeof line, "%s(%d, %d) = %d", name, a, *b, result);
  } else {
    std::snprintf(line, sizeof line, "%s(%d) = %d", name, a, result);
  }
  std::ofstream(inState("Qor_IDCardRead.log"), std::ios::app) << line << "\n";
}

qor::serial::Port& port() {
  static qor::serial::Port p;
  return p;
}

// Fails the card calls while the test wants the port checked and it is not ours.
int cardCall(const std::string& name) {
  if (opensPort() && !port().isOpen()) return 2;
  return resultOf(name);
}

void putGbk(std::uint8_t* record, std::size_t offset, const char* utf8) {
  const std::string gbk = qor::charset::utf8ToGbk(utf8);
  std::memcpy(record + offset, gbk.data(), gbk.size());
}

// A 1 x 1 white picture standing in for the decoded card photo.
std::string writePhoto() {
  static constexpr unsigned char kBmp[58] = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0,  54, 0, 0, 0, 40,   0,    0,    0, 1,
                                             0,   0,   0,  1, 0, 0, 0, 1, 0, 24, 0,  0, 0, 4, 0,    0,    0,    0, 0,
                                             0,   0,   0,  0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
  const std::string path = inState("photo.bmp");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kBmp), sizeof kBmp);
  return path;
}

void fillRecord(std::uint8_t* record) {
  if (!stateDir().empty()) {
    std::ifstream in(inState("Qor_IDCardRead.record"), std::ios::binary);
    if (in) {
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::memcpy(record, bytes.data(), std::min(bytes.size(), kRecordSize));
      return;
    }
  }
  putGbk(record, 0, "张三丰");
  putGbk(record, 32, "1");
  putGbk(record, 36, "01");
  putGbk(record, 42, "19800512");
  putGbk(record, 60, "北京市东城区正义路2号");
  putGbk(record, 132, "110101198005120018");
  putGbk(record, 170, "北京市公安局东城分局");
  putGbk(record, 202, "20150601");
  putGbk(record, 220, "20350601");
  const std::string photo = writePhoto().substr(0, 254);
  std::memcpy(record + 276, photo.data(), photo.size());
}

}  // namespace

QOR_API int QOR_CALL Qor_OpenPort(int iPort) {
  int r = resultOf("OpenPort");
  char name[16];
  std::snprintf(name, sizeof name, "COM%d", iPort);
  if (r == 0 && opensPort() && !port().open(name)) r = 1;
  logCall("Qor_OpenPort", iPort, nullptr, r);
  return r;
}

QOR_API int QOR_CALL Qor_ClosePort(int iPort) {
  port().close();
  const int r = resultOf("ClosePort");
  logCall("Qor_ClosePort", iPort, nullptr, r);
  return r;
}

QOR_API int QOR_CALL Qor_StartFindIDCard(int iPort, unsigned char* pucManaInfo, int iIfOpen) {
  const int r = cardCall("StartFindIDCard");
  if (r == 0 && pucManaInfo != nullptr) std::memset(pucManaInfo, 0, 4);
  logCall("Qor_StartFindIDCard", iPort, &iIfOpen, r);
  return r;
}

QOR_API int QOR_CALL Qor_SelectIDCard(int iPort, unsigned char* pucManaMsg, int iIfOpen) {
  const int r = cardCall("SelectIDCard");
  if (r == 0 && pucManaMsg != nullptr) std::memset(pucManaMsg, 0, 8);
  logCall("Qor_SelectIDCard", iPort, &iIfOpen, r);
  return r;
}

QOR_API int QOR_CALL Qor_ReadMsg(int iPort, int iIfOpen, unsigned char* pucRecord) {
  const int r = cardCall("ReadMsg");
  if (pucRecord != nullptr) {
    std::memset(pucRecord, 0, kRecordSize);
    if (r == 0) fillRecord(pucRecord);
  }
  logCall("Qor_ReadMsg", iPort, &iIfOpen, r);
  return r;
}

QOR_API int QOR_CALL Qor_GetSAMID(int iPort, unsigned char* pucSAMID, int iIfOpen) {
  const int r = cardCall("GetSAMID");
  if (r == 0 && pucSAMID != nullptr) std::memcpy(pucSAMID, kSamId, sizeof kSamId);
  logCall("Qor_GetSAMID", iPort, &iIfOpen, r);
  return r;
}
