// Card-reader binding and card data: the outside card-reader libraries bound by name at run time,
// the reader operations over them, the reader status texts, the card record decoding, the card
// photo and the card pictures.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dynlib/dynlib.h"
#include "platform/export.h"
#include "service/Messages.h"

namespace qor {

// ---- Library binding: ReaderDll_load.cpp, over DllBinder.h --------------------------------------

using uchar = unsigned char;
using uint = unsigned int;

using FnIntInt = int(QOR_CALL*)(int);
using FnGetCOMBaud = int(QOR_CALL*)(int, uint*);
using FnSetCOMBaud = int(QOR_CALL*)(int, uint, uint);
using FnIntIntInt = int(QOR_CALL*)(int, int);
using FnSetMaxRFByte = int(QOR_CALL*)(int, uchar, int);
using FnPortBufOpen = int(QOR_CALL*)(int, uchar*, int);
using FnGetSAMIDToStr = int(QOR_CALL*)(int, char*, int);
using FnReadBaseMsg = int(QOR_CALL*)(int, uchar*, uint*, uchar*, uint*, int);
using FnReadBaseFPMsg = int(QOR_CALL*)(int, uchar*, uint*, uchar*, uint*, uchar*, uint*, int);
using FnReadNewAppMsg = int(QOR_CALL*)(int, uchar*, uint*, int);
using FnFindReader = int(QOR_CALL*)();
using FnSetPhotoPath = int(QOR_CALL*)(int, char*);
using FnM1Reset = int(QOR_CALL*)(int, uint*, uint*);
using FnM1AuthenKey = int(QOR_CALL*)(int, int, int, uchar*);
using FnM1Block = int(QOR_CALL*)(int, int, uchar*);
using FnM1Halt = int(QOR_CALL*)(int, int, int);
using FnBeep = int(QOR_CALL*)(int, int, int);
using FnGetBmp = int(QOR_CALL*)(char*, int);
using FnImage3 = int(QOR_CALL*)(char*, char*, char*);
using FnImage1 = int(QOR_CALL*)(char*);
using FnImage5 = int(QOR_CALL*)(char*, char*, char*, char*, char*);
using FnImage7 = int(QOR_CALL*)(char*, char*, char*, char*, char*, char*, char*);
using FnImage8 = int(QOR_CALL*)(char*, char*, char*, char*, char*, char*, char*, char*);
using FnImage10 = int(QOR_CALL*)(char*, char*, char*, char*, char*, char*, char*, char*, char*, char*);

// Module handles and the last load error of each library (written by the loaders only).
inline dynlib::Handle _DllSdtApi, _DllQorApi, _DllQorUSbApi, _DllQorImageApi, _DllWltRS;
inline std::uint32_t _DllSdtErr, _DllQorErr, _DllQorUsbErr, _DllQorImageErr, _DllWltErr;

// Entry addresses, each declared here once; null until bound.
inline FnGetCOMBaud _sdtGetCOMBaud;
inline FnSetCOMBaud _sdtSetCOMBaud;
inline FnIntInt _sdtOpenPort, _sdtClosePort;
inline FnIntIntInt _sdtResetSAM, _sdtGetSAMStatus;
inline FnSetMaxRFByte _sdtSetMaxRFByte;
inline FnPortBufOpen _sdtGetSAMID, _sdtStartFindIDCard, _sdtSelectIDCard;
inline FnGetSAMIDToStr _sdtGetSAMIDToStr;
inline FnReadBaseMsg _sdtReadBaseMsg;
inline FnReadBaseFPMsg _sdtReadBaseFPMsg;
inline FnReadNewAppMsg _sdtReadNewAppMsg;

inline FnFindReader _qor_findReader;
inline FnSetPhotoPath _qor_SetPhotoPath;
inline FnIntInt _qor_SetPhotoName, _qor_OpenPort, _qor_ClosePort, _qor_SerialClose;
inline FnPortBufOpen _qor_StartFindIDCard, _qor_SelectIDCard, _qor_GetSAMID;
inline FnM1Reset _qor_USBHIDM1Reset, _qor_SerialM1Reset;
inline FnM1AuthenKey _qor_USBHIDM1AuthenKey, _qor_SerialM1AuthenKey;
inline FnM1Block _qor_USBHIDM1ReadBlock, _qor_USBHIDM1WriteBlock, _qor_SerialM1ReadBlock, _qor_SerialM1WriteBlock;
inline FnM1Halt _qor_USBHIDM1Halt, _qor_SerialM1Halt;
inline FnIntIntInt _qor_SerialOpen, _qor_USBHIDSendSound;
inline FnBeep _qor_USBHIDControlBeep;
inline FnReadBaseMsg _qor_KestrunBaseMsg;
inline FnReadBaseFPMsg _qor_KestrunBaseFPMsg;
inline FnImage8 _qor_GetIDFrontImage;
inline FnImage3 _qor_GetIDBackImage;
inline FnImage10 _qor_GetForeignerIDFrontImage;
inline FnImage1 _qor_GetForeignerIDBackImage;
inline FnImage7 _qor_GetIDHMTFrontImage;
inline FnImage5 _qor_GetIDHMBackImage, _qor_GetIDTWBackImage;
inline FnGetBmp _wltGetBmp;

int LoadSdtApi();
int LoadQorDll();
int LoadWltRS();
void freeLibs();

// ---- Reader state and operations: ReaderDll_port.cpp, ReaderDll_m1.cpp, ReaderDll_beep.cpp -----

// The reader port: 0 none, 1-16 serial and 1001-1016 USB ports of sdtapi, 9999 the maker's
// USB-HID reader. Discovery writes it without the lock; every operation reads it once.
extern std::atomic<int> m_iPort;
extern std::atomic<int> m_CurrBaud;

inline constexpr int kMakerPort = 9999;

extern CardMsg RCardMsg;
extern std::array<std::uint8_t, 1024> RWltBuf;
extern std::string RSAMID;

int OpenPort(int nPort);
int ClosePort(int nPort);
int StartFindIDCard(int nPort);
int SelectIDCard(int nPort);
int GetSAMStatus(int nPort);
int GetSAMID(int nPort);
int ReadBaseMsg(int nPort);
int ReadBaseFpMsg(int nPort);

int Qor_OpenPort(int iPort);
int Qor_ClosePort(int iPort);
int Qor_StartFindIDCard(int iPort, uchar* pucIIN, int iIfOpen);
int Qor_SelectIDCard(int iPort, uchar* pucSN, int iIfOpen);
int Qor_GetSAMID(int iPort);
int Qor_SerialOpen(int iPort);
int Qor_SerialClose(int iPort);

struct M1ResetResult {
  int status = 0;
  std::uint32_t serial = 0;
  std::uint32_t size = 0;
};
struct M1BlockResult {
  int status = 0;
  std::array<std::uint8_t, 16> block{};
};
M1ResetResult Qor_M1Reaet(int iPort);
int Qor_M1AuthenKey(int iPort, int KeyType, int BlockNo, const std::uint8_t* pKey);
M1BlockResult Qor_M1ReadBlock(int iPort, int BlockNo);
int Qor_M1WriteBlock(int iPort, int BlockNo, const std::uint8_t* blockData);
int Qor_M1Halt(int iPort);
int Qor_Beep(int beepTime);
int Qor_SendSound(int ss);

// ---- Discovery: ReaderDll_discovery.cpp --------------------------------------------------------

// The reader search: the port found (0 none), with its log line.
int FindReader();
struct BaudResult {
  int status = 0;
  int baud = 0;
};
BaudResult Qor_GetCOMBaud(int iPort);

// ---- Hexadecimal and identifier texts: ReaderDll_hex.cpp ---------------------------------------

std::string ByteToHex(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> HexToBye(std::string_view hex);

// "%1d%1d.%02d-%8u-%010u-%010u" of the 16 identifier bytes.
std::string SamIdText(const std::uint8_t* id);

// ---- Status texts: ReaderDll_text.cpp ----------------------------------------------------------

std::string GetErrorMag(int n);

// ---- Card record decoding: ReaderDll_text.cpp --------------------------------------------------

int decodeMsg(const std::uint8_t* pucCHMsg);
std::string GetSex(std::string_view code);
std::string GetNation(std::string_view code);
std::string GetConrry(std::string_view code);
std::string GetFpDescribe(const std::uint8_t* fpData, std::size_t fpLen);
std::string getFpQuality(std::uint8_t whichFpByte);
std::string fingerName(int code);

template <typename T>
void clear(T* v) {
  *v = T{};
}

// ---- Card photo: ReaderDll_photo.cpp -----------------------------------------------------------

int GetPhoto(int quality);
// The text of a photo result code, as a card read reports it after "||".
std::string photoResultText(int code);
int GetPhoto2(int quality);
int GetPhoto1(int quality, const std::filesystem::path& photoPath);
std::string Img2Base64(const std::filesystem::path& path, int quality);
struct CompressResult {
  std::filesystem::path path;
  std::string error;  // empty on success
};
CompressResult compressBmp(const std::filesystem::path& path, int compressType, int quality);
std::filesystem::path getAppDataDirectory();
std::filesystem::path getCurrentDirectory();
void removeIfExist(const std::filesystem::path& path);
// A card text as it may stand in a file name: every character that a Windows file name cannot
// hold (separators, control characters, reserved punctuation) becomes "_".
std::string fileNamePart(std::string_view text);
// At start-up: removes what a card read that was killed midway left in the data folder; the photo
// files of whole reads stay.
void removePhotoLeftovers();

// ---- Card pictures: ReaderDll_photo.cpp --------------------------------------------------------

std::string getIDFrontImg();
std::string getIDBackImg();
std::string getIDHMTFrontImg();
std::string getIDHMBackImg();
std::string getIDTwBackImg();
std::string getForeignerIDFrontImage();
std::string getForeignerIDBackImage();
// "YYYYMMDD" of a valid date as "YYYY.MM.DD"; anything else unchanged.
std::string dottedDate(std::string_view text);

}  // namespace qor
