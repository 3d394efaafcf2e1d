/*
 * Implements the transport on Windows. SetupAPI lists supply the device instance identifiers and
 * the disk interface paths, the letters C to Z supply removable and CD-ROM volume paths, and each
 * opened path becomes a HandleDevice that sends requests with IOCTL_SCSI_PASS_THROUGH_DIRECT. The
 * wanted USB ids are ignored here, so every present disk interface is listed. Data moves directly
 * between the caller's buffer and the device; only the request block is copied in and out of the
 * driver.
 */
#include <windows.h>
// clang-format off
#include <initguid.h>
#include <winioctl.h>
#include <ntddscsi.h>
#include <setupapi.h>
// clang-format on

#include <cstddef>
#include <cstring>

#include "platform/scsi/scsi.h"

namespace qor::scsi {
namespace {

// The request block travels in an 80-byte buffer: the structure followed by free room.
constexpr DWORD kBlockBytes = 80;
// The block must hold the structure. The bytes after it form the free room that SenseInfoOffset
// points into.
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) <= kBlockBytes);
// Places the sense area past the structure, at 48 or at 64 depending on the structure's size in
// this build.
constexpr ULONG kSenseOffset = sizeof(SCSI_PASS_THROUGH_DIRECT) <= 48 ? 48 : 64;

class HandleDevice final : public Device {
 public:
  explicit HandleDevice(HANDLE h) : handle_(h) {}
  ~HandleDevice() override { CloseHandle(handle_); }

  Outcome execute(const Request& request) override {
    // alignas(8) lets the structure, which holds a pointer, sit at its natural alignment inside
    // the byte buffer.
    alignas(8) unsigned char block[kBlockBytes] = {};
    auto* sptd = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(block);
    sptd->Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    sptd->PathId = 0;
    sptd->TargetId = 1;
    sptd->Lun = 0;
    sptd->CdbLength = sizeof request.cdb;
    // No sense bytes are requested, so a CHECK CONDITION shows only in ScsiStatus.
    sptd->SenseInfoLength = 0;
    sptd->DataIn = request.direction == Direction::In ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    sptd->DataTransferLength = request.length;
    sptd->TimeOutValue = request.timeoutSeconds;  // the field is in seconds
    sptd->DataBuffer = request.data;
    sptd->SenseInfoOffset = kSenseOffset;
    std::memcpy(sptd->Cdb, request.cdb, sizeof request.cdb);
    DWORD returned = 0;
    Outcome out;
    // The same block serves as input and output, and the driver writes ScsiStatus and the
    // transferred length back into it.
    if (!DeviceIoControl(handle_, IOCTL_SCSI_PASS_THROUGH_DIRECT, block, kBlockBytes, block, kBlockBytes, &returned,
                         nullptr)) {
      return out;
    }
    out.delivered = true;
    out.status = sptd->ScsiStatus;
    // After the call, DataTransferLength holds the bytes actually moved, which can be fewer than
    // requested.
    out.moved = sptd->DataTransferLength;
    return out;
  }

 private:
  HANDLE handle_;
};

class Win32Transport final : public Transport {
 public:
  std::optional<std::vector<std::string>> deviceInstanceIds() override {
    // Lists all present devices of every class, in SetupAPI order.
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<std::string> ids;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
      // Room for the identifier and a terminator. One byte less is passed as the size, so the
      // final zero always remains.
      char id[261] = {};
      // A read failure ends the walk, and the identifiers read so far are kept.
      if (!SetupDiGetDeviceInstanceIdA(set, &info, id, sizeof id - 1, nullptr)) break;
      ids.emplace_back(id);
    }
    SetupDiDestroyDeviceInfoList(set);
    return ids;
  }

  std::vector<std::string> drivePaths() override {
    std::vector<std::string> paths;
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
      // GetDriveType takes a root such as "E:". The stored path is the device form "\\.\E:", which
      // CreateFile opens as a volume.
      const char root[] = {letter, ':', 0};
      const UINT type = GetDriveTypeA(root);
      if (type == DRIVE_REMOVABLE || type == DRIVE_CDROM) {
        paths.push_back(std::string("\\\\.\\") + letter + ":");
      }
    }
    return paths;
  }

  std::vector<std::string> diskPaths(std::span<const UsbId>) override {
    std::vector<std::string> paths;
    HDEVINFO set =
        SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, i, &iface); ++i) {
      DWORD needed = 0;
      // The first call only reports the size needed, so a size smaller than the fixed structure
      // means no usable detail.
      SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &needed, nullptr);
      if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) break;
      std::vector<unsigned char> buf(needed);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
      // cbSize must be the fixed structure size, not the buffer size, or the detail call fails.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, needed, nullptr, nullptr)) break;
      paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
  }

  std::unique_ptr<Device> open(const std::string& path) override {
    // Shared read and write access lets other handles to the same drive stay open.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<HandleDevice>(h);
  }
};

}  // namespace

Transport& systemTransport() {
  static Win32Transport transport;
  return transport;
}

}  // namespace qor::scsi
