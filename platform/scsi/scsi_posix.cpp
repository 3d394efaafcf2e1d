/*
 * Implements the transport on Linux. Device lists come from udev enumerations of the usb and
 * scsi_generic subsystems, and each opened path becomes an SgDevice that sends requests through
 * the SG_IO ioctl. deviceInstanceIds rebuilds "USB\VID_xxxx&PID_xxxx\..." strings from sysfs
 * attributes, so callers can parse one format on both systems. diskPaths keeps only sg nodes whose
 * USB parent has a wanted vendor and product, then orders them by node number. Each list call
 * creates and releases its own udev context, so the calls share no state.
 */
#include <fcntl.h>
#include <libudev.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/scsi/scsi.h"

namespace qor::scsi {
namespace {

// Copies a C string in upper case, so "28ed" becomes "28ED"; a null pointer gives an empty string,
// which matches no non-empty id. Each byte goes through unsigned char first, because toupper on a
// negative char is undefined.
std::string upper(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Owns one udev context for the length of a list call. Copying is deleted so that each context is
// unreferenced by a single owner.
class Udev {
 public:
  Udev() : udev_(udev_new()) {}
  ~Udev() {
    if (udev_) udev_unref(udev_);
  }
  Udev(const Udev&) = delete;
  Udev& operator=(const Udev&) = delete;
  udev* get() const { return udev_; }

 private:
  udev* udev_;
};

// The devices of one subsystem (and device type) as syspaths, in list order; nullopt on failure.
std::optional<std::vector<std::string>> listSyspaths(udev* u, const char* subsystem) {
  udev_enumerate* e = udev_enumerate_new(u);
  if (!e) return std::nullopt;
  // The result stays empty when the match or the scan fails, so the caller sees nullopt rather
  // than an empty list. The enumeration is released on both paths.
  std::optional<std::vector<std::string>> out;
  if (udev_enumerate_add_match_subsystem(e, subsystem) >= 0 && udev_enumerate_scan_devices(e) >= 0) {
    out.emplace();
    for (udev_list_entry* it = udev_enumerate_get_list_entry(e); it; it = udev_list_entry_get_next(it)) {
      out->emplace_back(udev_list_entry_get_name(it));
    }
  }
  udev_enumerate_unref(e);
  return out;
}

class SgDevice final : public Device {
 public:
  explicit SgDevice(int fd) : fd_(fd) {}
  ~SgDevice() override { ::close(fd_); }

  Outcome execute(const Request& request) override {
    // Sense bytes are collected here but not reported, so a CHECK CONDITION reaches the caller
    // only as the status value.
    unsigned char sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = sizeof request.cdb;
    io.cmdp = const_cast<unsigned char*>(request.cdb);
    // A zero length maps to SG_DXFER_NONE whatever the direction, so a command with no data phase
    // can leave data null.
    io.dxfer_direction = request.length == 0                  ? SG_DXFER_NONE
                         : request.direction == Direction::In ? SG_DXFER_FROM_DEV
                                                              : SG_DXFER_TO_DEV;
    io.dxfer_len = request.length;
    io.dxferp = request.data;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    // SG_IO counts in milliseconds: a 30-second request becomes 30000.
    io.timeout = request.timeoutSeconds * 1000u;
    Outcome out;
    if (::ioctl(fd_, SG_IO, &io) != 0) return out;
    // A time-out or a transport error is a failed request; CHECK CONDITION comes back as status.
    constexpr unsigned kDriverSense = 0x08;
    // A driver_status that holds only the sense bit still counts as delivered, because the device
    // answered and filled the sense buffer. Any host bit, or any other driver bit, means the
    // command did not complete, and the request is reported as failed.
    if (io.host_status != 0 || (io.driver_status & ~kDriverSense) != 0) return out;
    out.delivered = true;
    out.status = io.status;
    // resid is the part the kernel did not move. For example, length 4096 with resid 512 gives
    // moved 3584; a negative difference is clamped to 0.
    const int moved = static_cast<int>(request.length) - io.resid;
    out.moved = moved > 0 ? static_cast<std::uint32_t>(moved) : 0;
    return out;
  }

 private:
  int fd_;
};

// Takes the number after the last "sg", so "/dev/sg12" gives 12. A path without "sg" sorts as 0.
int sgNumber(const std::string& node) {
  const auto pos = node.rfind("sg");
  return pos == std::string::npos ? 0 : std::atoi(node.c_str() + pos + 2);
}

class PosixTransport final : public Transport {
 public:
  std::optional<std::vector<std::string>> deviceInstanceIds() override {
    Udev u;
    if (!u.get()) return std::nullopt;
    auto paths = listSyspaths(u.get(), "usb");
    if (!paths) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& p : *paths) {
      udev_device* d = udev_device_new_from_syspath(u.get(), p.c_str());
      // The first syspath that cannot become a device ends the walk; the identifiers gathered so
      // far are kept.
      if (!d) break;
      const char* type = udev_device_get_devtype(d);
      const char* vid = udev_device_get_sysattr_value(d, "idVendor");
      const char* pid = udev_device_get_sysattr_value(d, "idProduct");
      // Only whole USB devices that have both id attributes count, so the interfaces listed in the
      // usb subsystem are skipped.
      if (type && std::strcmp(type, "usb_device") == 0 && vid && pid) {
        const char* serial = udev_device_get_sysattr_value(d, "serial");
        // A device without a serial attribute uses its upper-cased sysfs name as the third part.
        ids.push_back("USB\\VID_" + upper(vid) + "&PID_" + upper(pid) + "\\" +
                      upper(serial ? serial : udev_device_get_sysname(d)));
      }
      udev_device_unref(d);
    }
    return ids;
  }

  std::vector<std::string> drivePaths() override { return {}; }

  std::vector<std::string> diskPaths(std::span<const UsbId> wanted) override {
    std::vector<std::string> nodes;
    Udev u;
    if (!u.get()) return nodes;
    auto paths = listSyspaths(u.get(), "scsi_generic");
    if (!paths) return nodes;
    for (const auto& p : *paths) {
      udev_device* d = udev_device_new_from_syspath(u.get(), p.c_str());
      if (!d) break;
      // The parent lookup climbs to the enclosing USB device. sg nodes of non-USB disks have no
      // such parent and are dropped.
      udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
      const char* node = udev_device_get_devnode(d);
      if (usb && node) {
        const std::string vid = upper(udev_device_get_sysattr_value(usb, "idVendor"));
        const std::string pid = upper(udev_device_get_sysattr_value(usb, "idProduct"));
        const bool match = std::any_of(wanted.begin(), wanted.end(),
                                       [&](const UsbId& id) { return vid == id.vendor && pid == id.product; });
        if (match) nodes.emplace_back(node);
      }
      udev_device_unref(d);
    }
    // The kernel numbers sg nodes in attach order; the list's order is not guaranteed.
    std::sort(nodes.begin(), nodes.end(),
              [](const std::string& a, const std::string& b) { return sgNumber(a) < sgNumber(b); });
    return nodes;
  }

  std::unique_ptr<Device> open(const std::string& path) override {
    // O_CLOEXEC keeps the descriptor out of child processes. Ownership passes to SgDevice, which
    // closes it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<SgDevice>(fd);
  }
};

}  // namespace

Transport& systemTransport() {
  // A function-local static, built on first use and shared by every caller.
  static PosixTransport transport;
  return transport;
}

}  // namespace qor::scsi
