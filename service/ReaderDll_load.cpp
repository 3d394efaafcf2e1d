// The loaders: each library and its exports bound in the order of its table.
#include "service/DllBinder.h"
#include "service/Log.h"
#include "service/ReaderDll.h"

namespace qor {

namespace {

using dll::entry;

// Entries of a loader start unbound, so a failed step leaves every later entry zero.
int loadAll(std::initializer_list<dll::Library> libraries, const char* successLine) {
  // Every table is cleared first, so a failure in the first library also leaves the later
  // libraries' entries null rather than bound from an earlier load.
  for (const dll::Library& l : libraries) dll::unbind(l.entries);
  for (const dll::Library& l : libraries) {
    // Loading stops at the first nonzero code, which is returned as is, so later libraries are not
    // loaded.
    if (const int code = dll::loadAndBind(l)) return code;
  }
  // The success line appears only when every library loaded.
  log::line(successLine);
  return 0;
}

}  // namespace

int LoadSdtApi() {
  // Entry codes 10001 to 10014 fall under the library code 10000.
  static const dll::Entry sdtapi[] = {
      entry(10001, "SDT_GetCOMBaud", _sdtGetCOMBaud),       entry(10002, "SDT_SetCOMBaud", _sdtSetCOMBaud),
      entry(10003, "SDT_OpenPort", _sdtOpenPort),           entry(10004, "SDT_ClosePort", _sdtClosePort),
      entry(10005, "SDT_ResetSAM", _sdtResetSAM),           entry(10006, "SDT_SetMaxRFByte", _sdtSetMaxRFByte),
      entry(10007, "SDT_GetSAMStatus", _sdtGetSAMStatus),   entry(10008, "SDT_GetSAMID", _sdtGetSAMID),
      entry(10009, "SDT_GetSAMIDToStr", _sdtGetSAMIDToStr), entry(10010, "SDT_StartFindIDCard", _sdtStartFindIDCard),
      entry(10011, "SDT_SelectIDCard", _sdtSelectIDCard),   entry(10012, "SDT_ReadBaseMsg", _sdtReadBaseMsg),
      entry(10013, "SDT_ReadBaseFPMsg", _sdtReadBaseFPMsg), entry(10014, "SDT_ReadNewAppMsg", _sdtReadNewAppMsg),
  };
  return loadAll({{10000, "sdtapi.dll", _DllSdtApi, _DllSdtErr, sdtapi}}, "Load SdtApi Success");
}

// One call loads three libraries, in order, with one success line for all of them.
int LoadQorDll() {
  static const dll::Entry api[] = {
      entry(12001, "Qor_FindReader", _qor_findReader),
      entry(12002, "Qor_SetPhotoPath", _qor_SetPhotoPath),
      entry(12003, "Qor_SetPhotoName", _qor_SetPhotoName),
      entry(12004, "Qor_OpenPort", _qor_OpenPort),
      entry(12005, "Qor_StartFindIDCard", _qor_StartFindIDCard),
      entry(12006, "Qor_SelectIDCard", _qor_SelectIDCard),
      entry(12007, "Qor_ClosePort", _qor_ClosePort),
      entry(12008, "Qor_GetSAMID", _qor_GetSAMID),
      entry(12009, "Qor_USBHIDM1Reset", _qor_USBHIDM1Reset),
      entry(12010, "Qor_USBHIDM1AuthenKey", _qor_USBHIDM1AuthenKey),
      entry(12011, "Qor_USBHIDM1ReadBlock", _qor_USBHIDM1ReadBlock),
      entry(12012, "Qor_USBHIDM1WriteBlock", _qor_USBHIDM1WriteBlock),
      entry(12013, "Qor_USBHIDM1Halt", _qor_USBHIDM1Halt),
      entry(12014, "Qor_SerialOpen", _qor_SerialOpen),
      entry(12015, "Qor_SerialClose", _qor_SerialClose),
      entry(12016, "Qor_SerialM1Reset", _qor_SerialM1Reset),
      entry(12017, "Qor_SerialM1AuthenKey", _qor_SerialM1AuthenKey),
      entry(12018, "Qor_SerialM1ReadBlock", _qor_SerialM1ReadBlock),
      entry(12019, "Qor_SerialM1WriteBlock", _qor_SerialM1WriteBlock),
      entry(12020, "Qor_SerialM1Halt", _qor_SerialM1Halt),
      entry(12021, "Qor_USBHIDControlBeep", _qor_USBHIDControlBeep),
      entry(12022, "Qor_USBHIDSendSound", _qor_USBHIDSendSound),
  };
  // These entries are bound through _DllQorUSbApi and its error slot.
  static const dll::Entry kestrun[] = {
      entry(13001, "Qor_KestrunBaseMsg", _qor_KestrunBaseMsg),
      entry(13002, "Qor_KestrunBaseFPMsg", _qor_KestrunBaseFPMsg),
  };
  static const dll::Entry image[] = {
      entry(14001, "Qor_GetIDFrontImage", _qor_GetIDFrontImage),
      entry(14002, "Qor_GetIDBackImage", _qor_GetIDBackImage),
      entry(14003, "Qor_GetForeignerIDFrontImage", _qor_GetForeignerIDFrontImage),
      entry(14004, "Qor_GetForeignerIDBackImage", _qor_GetForeignerIDBackImage),
      entry(14005, "Qor_GetIDHMTFrontImage", _qor_GetIDHMTFrontImage),
      entry(14006, "Qor_GetIDHMBackImage", _qor_GetIDHMBackImage),
      entry(14007, "Qor_GetIDTWBackImage", _qor_GetIDTWBackImage),
  };
  // QorIDCardAPI.dll goes first: if it fails, Kestrun.dll and QorImage.dll are not tried, and
  // their entries stay null.
  return loadAll({{12000, "QorIDCardAPI.dll", _DllQorApi, _DllQorErr, api},
                  {13000, "Kestrun.dll", _DllQorUSbApi, _DllQorUsbErr, kestrun},
                  {14000, "QorImage.dll", _DllQorImageApi, _DllQorImageErr, image}},
                 "Load QorIDCardAPI Success");
}

int LoadWltRS() {
  // The photo code answers 11001 when _wltGetBmp is null, and photoResultText names that code.
  static const dll::Entry wltrs[] = {entry(11001, "GetBmp", _wltGetBmp)};
  return loadAll({{11000, "WltRS.dll", _DllWltRS, _DllWltErr, wltrs}}, "Load WltRS Success");
}

void freeLibs() {
  // Runs once at exit; handles and entries keep their values (the process ends right after).
  for (dynlib::Handle h : {_DllWltRS, _DllQorUSbApi, _DllQorApi, _DllSdtApi, _DllQorImageApi}) dynlib::free(h);
}

}  // namespace qor
