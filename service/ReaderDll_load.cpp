// The loaders: each library and its exports bound in the order of a table of steps.
#include <vector>

#include "platform/lasterror/lasterror.h"
#include "service/Log.h"
#include "service/ReaderDll.h"

namespace qor {

namespace {

// One step of a loader: a library file or an export of the library loaded before it.
struct Step {
  int code;
  const char* name;        // file name for a library step, export name otherwise
  void** entry;            // export steps
  dynlib::Handle* handle;  // library steps
  std::uint32_t* error;
};

template <typename Fn>
void** slot(Fn& entry) {
  return reinterpret_cast<void**>(&entry);
}

int runLoader(const std::vector<Step>& steps, const char* successLine) {
  // Entries of this loader start unbound, so a failed step leaves every later entry zero.
  for (const Step& s : steps) {
    if (s.entry) *s.entry = nullptr;
  }
  dynlib::Handle current = nullptr;
  std::uint32_t* currentErr = nullptr;
  for (const Step& s : steps) {
    if (s.handle) {
      lasterror::set(0);
      *s.handle = dynlib::load(s.name);
      current = *s.handle;
      currentErr = s.error;
      *currentErr = current ? 0 : lasterror::get();
      if (!current) {
        log::printf("Load %s Failure", s.name);
        return s.code;
      }
      continue;
    }
    lasterror::set(0);
    *s.entry = dynlib::symbol(current, s.name);
    *currentErr = *s.entry ? 0 : lasterror::get();
    if (!*s.entry) {
      log::printf("Load %s Failure", s.name);
      return s.code;
    }
  }
  log::line(successLine);
  return 0;
}

Step lib(int code, const char* file, dynlib::Handle& h, std::uint32_t& err) { return {code, file, nullptr, &h, &err}; }
template <typename Fn>
Step fn(int code, const char* name, Fn& entry) {
  return {code, name, slot(entry), nullptr, nullptr};
}

}  // namespace

int LoadSdtApi() {
  return runLoader(
      {lib(10000, "sdtapi.dll", _DllSdtApi, _DllSdtErr), fn(10001, "SDT_GetCOMBaud", _sdtGetCOMBaud),
       fn(10002, "SDT_SetCOMBaud", _sdtSetCOMBaud), fn(10003, "SDT_OpenPort", _sdtOpenPort),
       fn(10004, "SDT_ClosePort", _sdtClosePort), fn(10005, "SDT_ResetSAM", _sdtResetSAM),
       fn(10006, "SDT_SetMaxRFByte", _sdtSetMaxRFByte), fn(10007, "SDT_GetSAMStatus", _sdtGetSAMStatus),
       fn(10008, "SDT_GetSAMID", _sdtGetSAMID), fn(10009, "SDT_GetSAMIDToStr", _sdtGetSAMIDToStr),
       fn(10010, "SDT_StartFindIDCard", _sdtStartFindIDCard), fn(10011, "SDT_SelectIDCard", _sdtSelectIDCard),
       fn(10012, "SDT_ReadBaseMsg", _sdtReadBaseMsg), fn(10013, "SDT_ReadBaseFPMsg", _sdtReadBaseFPMsg),
       fn(10014, "SDT_ReadNewAppMsg", _sdtReadNewAppMsg)},
      "Load SdtApi Success");
}

int LoadQorDll() {
  return runLoader({lib(12000, "QorIDCardAPI.dll", _DllQorApi, _DllQorErr),
                    fn(12001, "Qor_FindReader", _qor_findReader),
                    fn(12002, "Qor_SetPhotoPath", _qor_SetPhotoPath),
                    fn(12003, "Qor_SetPhotoName", _qor_SetPhotoName),
                    fn(12004, "Qor_OpenPort", _qor_OpenPort),
                    fn(12005, "Qor_StartFindIDCard", _qor_StartFindIDCard),
                    fn(12006, "Qor_SelectIDCard", _qor_SelectIDCard),
                    fn(12007, "Qor_ClosePort", _qor_ClosePort),
                    fn(12008, "Qor_GetSAMID", _qor_GetSAMID),
                    fn(12009, "Qor_USBHIDM1Reset", _qor_USBHIDM1Reset),
                    fn(12010, "Qor_USBHIDM1AuthenKey", _qor_USBHIDM1AuthenKey),
                    fn(12011, "Qor_USBHIDM1ReadBlock", _qor_USBHIDM1ReadBlock),
                    fn(12012, "Qor_USBHIDM1WriteBlock", _qor_USBHIDM1WriteBlock),
                    fn(12013, "Qor_USBHIDM1Halt", _qor_USBHIDM1Halt),
                    fn(12014, "Qor_SerialOpen", _qor_SerialOpen),
                    fn(12015, "Qor_SerialClose", _qor_SerialClose),
                    fn(12016, "Qor_SerialM1Reset", _qor_SerialM1Reset),
                    fn(12017, "Qor_SerialM1AuthenKey", _qor_SerialM1AuthenKey),
                    fn(12018, "Qor_SerialM1ReadBlock", _qor_SerialM1ReadBlock),
                    fn(12019, "Qor_SerialM1WriteBlock", _qor_SerialM1WriteBlock),
                    fn(12020, "Qor_SerialM1Halt", _qor_SerialM1Halt),
                    fn(12021, "Qor_USBHIDControlBeep", _qor_USBHIDControlBeep),
                    fn(12022, "Qor_USBHIDSendSound", _qor_USBHIDSendSound),
                    lib(13000, "Kestrun.dll", _DllQorUSbApi, _DllQorUsbErr),
                    fn(13001, "Qor_KestrunBaseMsg", _qor_KestrunBaseMsg),
                    fn(13002, "Qor_KestrunBaseFPMsg", _qor_KestrunBaseFPMsg),
                    lib(14000, "QorImage.dll", _DllQorImageApi, _DllQorImageErr),
                    fn(14001, "Qor_GetIDFrontImage", _qor_GetIDFrontImage),
                    fn(14002, "Qor_GetIDBackImage", _qor_GetIDBackImage),
                    fn(14003, "Qor_GetForeignerIDFrontImage", _qor_GetForeignerIDFrontImage),
                    fn(14004, "Qor_GetForeignerIDBackImage", _qor_GetForeignerIDBackImage),
                    fn(14005, "Qor_GetIDHMTFrontImage", _qor_GetIDHMTFrontImage),
                    fn(14006, "Qor_GetIDHMBackImage", _qor_GetIDHMBackImage),
                    fn(14007, "Qor_GetIDTWBackImage", _qor_GetIDTWBackImage)},
                   "Load QorIDCardAPI Success");
}

int LoadWltRS() {
  return runLoader({lib(11000, "WltRS.dll", _DllWltRS, _DllWltErr), fn(11001, "GetBmp", _wltGetBmp)},
                   "Load WltRS Success");
}

void freeLibs() {
  // Runs once at exit; handles and entries keep their values (the process ends right after).
  for (dynlib::Handle h : {_DllWltRS, _DllQorUSbApi, _DllQorApi, _DllSdtApi, _DllQorImageApi}) dynlib::free(h);
}

}  // namespace qor
