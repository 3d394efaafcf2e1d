// Feature templates: the FtrRecord in the byte form that leaves the library, and back.
// Format 3 (the 512-byte FeatureTemplate) is the only one written; the reader also accepts the
// 512-byte formats 4 and 5 and the variable-length format 6 ("PS"), recognised from the first
// bytes. Readers raise CLogicError (14 old version, 15 header, 20 unknown format, 21 unreadable).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orminth/algorithm/FtrRecord.h"

namespace ridIZA {

inline constexpr int kTemplateSize = 512;
inline constexpr int kFormat3MaxMinutiae = 120;

// CRC-8, polynomial 0xD5, MSB first, initial 0, no final XOR.
std::uint8_t Crc8(const std::uint8_t* data, std::size_t length);

// The empty format-3 template: status 3, finger code 99, empty slots, byte 511 = 0.
void InitTemplateFormat3(std::uint8_t* tmpl);

// Writes a format-3 template of record (features only when encodeMode != 0 and status > 0).
void WriteTemplateFormat3(const FtrRecord& record, int encodeMode, std::uint8_t* tmpl);

// Readers of one format each: fill a freshly made record; return 0 or raise CLogicError.
// The template is a 512-byte buffer in every case.
int ReadTemplateFormat3(const std::uint8_t* tmpl, FtrRecord& record);
int ReadTemplateFormat4(const std::uint8_t* tmpl, FtrRecord& record);
int ReadTemplateFormat5(const std::uint8_t* tmpl, FtrRecord& record);
int ReadTemplateFormat6(const std::uint8_t* tmpl, FtrRecord& record);

// 0 on success; 20 without touching anything when a pointer is missing; CLogicError 20 for a
// format other than 3 (the only one this library writes).
int EncodeTemplate(const FtrRecord* record, int encodeMode, int templateFormat, std::uint8_t* tmpl);
// 0 on success; 20 without reading when a pointer is missing; raises the readers' codes.
int DecodeTemplate(const std::uint8_t* tmpl, FtrRecord* record);

// The engine's stateless codec object.
class CTemplateCodec {
 public:
  int EncodeTemplate(const FtrRecord* record, int encodeMode, int templateFormat, std::uint8_t* tmpl) const {
    return ridIZA::EncodeTemplate(record, encodeMode, templateFormat, tmpl);
  }
  int DecodeTemplate(const std::uint8_t* tmpl, FtrRecord* record) const { return ridIZA::DecodeTemplate(tmpl, record); }
};

}  // namespace ridIZA
