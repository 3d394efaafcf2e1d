// The entry addresses of the card-reader libraries, and the reader state the operations share.
#include "service/ReaderDll.h"

namespace qor {

// Each handle belongs to one library in the loaders. _DllQorUSbApi holds Kestrun.dll.
dynlib::Handle _DllSdtApi, _DllQorApi, _DllQorUSbApi, _DllQorImageApi, _DllWltRS;
// Each library's handle and error slot are passed together into its dll::Library in the loaders.
std::uint32_t _DllSdtErr, _DllQorErr, _DllQorUsbErr, _DllQorImageErr, _DllWltErr;

// loadAll unbinds these entries before each load, so a null entry means unbound. Every operation
// tests its entry first and answers that entry's code, for example 12021 for the beep.
FnGetCOMBaud _sdtGetCOMBaud;
FnSetCOMBaud _sdtSetCOMBaud;
FnIntInt _sdtOpenPort, _sdtClosePort;
FnIntIntInt _sdtResetSAM, _sdtGetSAMStatus;
FnSetMaxRFByte _sdtSetMaxRFByte;
FnPortBufOpen _sdtGetSAMID, _sdtStartFindIDCard, _sdtSelectIDCard;
FnGetSAMIDToStr _sdtGetSAMIDToStr;
FnReadBaseMsg _sdtReadBaseMsg;
FnReadBaseFPMsg _sdtReadBaseFPMsg;
FnReadNewAppMsg _sdtReadNewAppMsg;

// The _qor_ entries come from three libraries: QorIDCardAPI.dll, Kestrun.dll and QorImage.dll.
FnFindReader _qor_findReader;
FnSetPhotoPath _qor_SetPhotoPath;
FnIntInt _qor_SetPhotoName, _qor_OpenPort, _qor_ClosePort, _qor_SerialClose;
FnPortBufOpen _qor_StartFindIDCard, _qor_SelectIDCard, _qor_GetSAMID;
FnM1Reset _qor_USBHIDM1Reset, _qor_SerialM1Reset;
FnM1AuthenKey _qor_USBHIDM1AuthenKey, _qor_SerialM1AuthenKey;
FnM1Block _qor_USBHIDM1ReadBlock, _qor_USBHIDM1WriteBlock, _qor_SerialM1ReadBlock, _qor_SerialM1WriteBlock;
FnM1Halt _qor_USBHIDM1Halt, _qor_SerialM1Halt;
FnIntIntInt _qor_SerialOpen, _qor_USBHIDSendSound;
FnBeep _qor_USBHIDControlBeep;
FnReadBaseMsg _qor_KestrunBaseMsg;
FnReadBaseFPMsg _qor_KestrunBaseFPMsg;
FnImage8 _qor_GetIDFrontImage;
FnImage3 _qor_GetIDBackImage;
FnImage10 _qor_GetForeignerIDFrontImage;
FnImage1 _qor_GetForeignerIDBackImage;
FnImage7 _qor_GetIDHMTFrontImage;
FnImage5 _qor_GetIDHMBackImage, _qor_GetIDTWBackImage;
FnGetBmp _wltGetBmp;

// The beep, sound and M1 operations load this port once per call. kMakerPort selects the USB-HID
// exports; in the M1 path, a port of 1000 or less selects the serial exports.
std::atomic<int> m_iPort{0};
std::atomic<int> m_CurrBaud{0};
CardMsg RCardMsg;
// A complete .wlt file is exactly RWltBuf.size() bytes (1024). removePhotoLeftovers deletes any
// .wlt of another size.
std::array<std::uint8_t, 1024> RWltBuf{};
std::string RSAMID;

}  // namespace qor
