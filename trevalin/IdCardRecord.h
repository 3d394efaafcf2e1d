// The identity-card record as the outside library fills it (531 bytes, GBK text fields
// zero-terminated inside their width, codes as decimal text) and the 1,264-byte record handed to
// the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trevalin/ReaderLink.h"

namespace trevalin {

inline constexpr std::size_t kIdCardHostRecordSize = 1264;

// Field offsets and widths of the read record.
namespace read_field {
inline constexpr std::size_t kName = 0, kNameWidth = 32;
inline constexpr std::size_t kSex = 32, kSexWidth = 4;
inline constexpr std::size_t kNation = 36, kNationWidth = 6;
inline constexpr std::size_t kBirth = 42, kBirthWidth = 18;
inline constexpr std::size_t kAddress = 60, kAddressWidth = 72;
inline constexpr std::size_t kIdNumber = 132, kIdNumberWidth = 38;
inline constexpr std::size_t kAuthority = 170, kAuthorityWidth = 32;
inline constexpr std::size_t kValidFrom = 202, kValidFromWidth = 18;
inline constexpr std::size_t kValidTo = 220, kValidToWidth = 18;
inline constexpr std::size_t kPhoto = 276, kPhotoWidth = 255;
}  // namespace read_field

// Field offsets and widths of the host record.
namespace host_field {
inline constexpr std::size_t kName = 0, kNameWidth = 30;
inline constexpr std::size_t kSex = 30, kSexWidth = 6;
inline constexpr std::size_t kNation = 36, kNationWidth = 20;
inline constexpr std::size_t kBirth = 56, kBirthWidth = 16;
inline constexpr std::size_t kAddress = 72, kAddressWidth = 70;
inline constexpr std::size_t kIdNumber = 142, kIdNumberWidth = 36;
inline constexpr std::size_t kAuthority = 178, kAuthorityWidth = 30;
inline constexpr std::size_t kValidity = 208, kValidityWidth = 32;
inline constexpr std::size_t kPhoto = 240, kPhotoWidth = 255;
}  // namespace host_field

// A decimal code as the C library reads one (blanks, a sign, digits), within width bytes.
int ParseCode(const std::uint8_t* text, std::size_t width);

// The GBK name of an ethnic group by its code 1 to 56; nullptr for any other code.
const char* NationName(int code);

// Writes all kIdCardHostRecordSize bytes of host from the read record.
void BuildHostRecord(const std::uint8_t* read, std::uint8_t* host);

}  // namespace trevalin
