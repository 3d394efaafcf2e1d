// The scanner as a USB mass-storage device: finding and numbering scanners by a probe command,
// opening and closing them, and moving bytes with the vendor SCSI commands.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/scsi/scsi.h"

namespace qor::velatrix {

// Time-outs in seconds (the request's time-out field counts seconds).
inline constexpr std::uint32_t kCommandTimeout = 2;  // probe, command packets, image halves
inline constexpr std::uint32_t kReplyTimeout = 8;    // the answer to a notepad read

inline constexpr std::uint32_t kMaxFramedPacket = 350;

// One opened scanner.
struct DeviceRecord {
  std::unique_ptr<scsi::Device> device;
};
using DeviceRecordPtr = std::unique_ptr<DeviceRecord>;

// The transport that every operation uses: the one set here (a simulated bus in a test), else
// the one of the transport module named by the environment variable below, else the system's.
// nullptr undoes a set one.
void setTransport(scsi::Transport* transport);
scsi::Transport& transport();

// A library name ("QorScannerSim.dll", found as the platform finds libraries) whose export
// kTransportModuleEntry, `scsi::Transport* ()`, gives the transport to use instead of the
// system's devices. Without the variable only real devices are reached.
inline constexpr const char* kTransportModuleVariable = "QOR_VELATRIX_TRANSPORT";
inline constexpr const char* kTransportModuleEntry = "QorScsiTransport";
scsi::Transport* moduleTransport();

// The scanners' USB identifiers.
inline constexpr scsi::UsbId kScannerIds[] = {{"7899", "0650"}, {"28ED", "4000"}};

// 0 when the device answers the probe with "U3", 1 otherwise, -1 without a device.
int ProbeMassStorageDevice(scsi::Device* device);

// Opens the scanner with the given index (answering drives first, then answering disk devices,
// each numbered from 0); 0 on success, -1 when there is none (out is then untouched).
int OpenDevice(DeviceRecordPtr& out, int index);

// Every drive and disk device that answers the probe.
int CountProbeDevices();

// 0 when it closed a record, 1 for a missing one; out is empty afterwards.
int CloseDevice(DeviceRecordPtr& record);

// One vendor write (0x86) of the bytes; true on success.
bool ScsiWrite(DeviceRecord* record, const std::uint8_t* bytes, std::uint32_t length, std::uint32_t timeout);

// One vendor read (0x85) of length bytes (a request for 1 asks for 2); on return length holds
// what the device moved.
bool ScsiRead(DeviceRecord* record, std::uint8_t* buffer, std::uint32_t& length, std::uint32_t timeout);

// Reads total bytes in two halves; 0 when both halves moved exactly half, else 1.
int ScsiReadImage(DeviceRecord* record, std::uint8_t* buffer, std::uint32_t total);

// Frames the unframed command (identifier, 2-byte length, payload; packetSize bytes available)
// for the module address and writes it; 1 on success, 0 on failure.
int ScsiSendPacket(DeviceRecord* record, std::uint32_t address, const std::uint8_t* packet, std::size_t packetSize,
                   std::uint32_t timeout);

// Reads length bytes (at most 1,024) and decodes the answer packet into destination
// (capacity bytes); 1 on success, 0 on failure.
int ScsiReceiveReply(DeviceRecord* record, std::uint8_t* destination, std::size_t capacity, std::uint32_t length,
                     std::uint32_t timeout);

}  // namespace qor::velatrix
