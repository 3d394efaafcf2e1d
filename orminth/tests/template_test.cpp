/*
 * Tests the 512-byte template codec: Crc8, writing and reading format 3, and reading formats 4, 5
 * and 6, which DecodeTemplate tells apart by their first bytes. Builders write raw bytes and seal
 * them with Crc8 in byte 511 (formats 3 to 5) or a zero byte sum (format 6), so a test can change
 * one byte, reseal and check a single rule. Decode gives 0 on success, 20 for null or unrecognised
 * input, 21 when an integrity or count test fails, and 14 or 15 when a version or level is
 * refused. A count of zero means no features and skips the integrity test in every format.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "orminth/algorithm/CTemplateCodec.h"
#include "orminth/support/CLogicError.h"

using namespace ridIZA;

namespace {

using Bytes = std::array<std::uint8_t, kTemplateSize>;

// 0, or the code of the error the decoder raised.
int Decode(const Bytes& t, FtrRecord& r) {
  // The record is reset before each call so fields a decoder does not fill read as empty; a code
  // may be returned or thrown, and both come back the same way.
  r = MakeEmptyFtrRecord();
  try {
    return DecodeTemplate(t.data(), &r);
  } catch (const imgStd::CLogicError& e) {
    return e.Code();
  }
}

int Decode(const Bytes& t) {
  FtrRecord r;
  return Decode(t, r);
}

// Any test that edits bytes must call Seal afterwards, or the CRC test fails first.
void Seal(Bytes& t) { t[511] = Crc8(t.data(), 511); }

// Positions step by 37 and 53 within 256 x 360 and directions by 7 below 240, so neighbouring
// minutiae differ.
FtrRecord SampleRecord(int minutiae) {
  FtrRecord r = MakeEmptyFtrRecord();
  r.status = 4;
  r.templateParam = 2;
  r.fingerCode = 11;
  r.quality = 77;
  r.minutiaCount = static_cast<std::uint8_t>(minutiae);
  for (int i = 0; i < minutiae; ++i) {
    r.minutiae[i].x = static_cast<std::int16_t>((i * 37) % 256);
    r.minutiae[i].y = static_cast<std::int16_t>((i * 53) % 360);
    r.minutiae[i].direction = static_cast<std::uint8_t>((i * 7) % 240);
  }
  return r;
}

Bytes Encode(const FtrRecord& r) {
  Bytes t{};
  // Arguments are the record, encodeMode 4, format 3 and the output.
  EXPECT_EQ(EncodeTemplate(&r, 4, 3, t.data()), 0);
  return t;
}

TEST(Crc8, CheckValueAndEmpty) {
  const char* check = "123456789";
  // The standard check string gives 0xBC; no bytes give 0; the single byte 0x01 is shifted up to
  // 0x80 and the eighth shift yields 0xD5.
  EXPECT_EQ(Crc8(reinterpret_cast<const std::uint8_t*>(check), 9), 0xBC);
  EXPECT_EQ(Crc8(nullptr, 0), 0);
  const std::uint8_t one = 0x01;
  EXPECT_EQ(Crc8(&one, 1), 0xD5);
}

TEST(Format3, EmptyTemplateBytes) {
  Bytes t;
  t.fill(0xAA);
  InitTemplateFormat3(t.data());
  // Byte 2 is 0, status 3 and finger 99; byte 511 stays 0, so this form carries no CRC.
  std::vector<std::uint8_t> want = {0x43, 0x01, 0x00, 0x07, 0x03, 0x63, 0x00};
  want.insert(want.end(), 12, 0xFF);
  want.insert(want.end(), {0, 0, 0});
  for (int i = 0; i < 3; ++i) want.insert(want.end(), {0x00, 0x00, 0xFE});
  for (int i = 0; i < 120; ++i) want.insert(want.end(), {0x00, 0x00, 0x00, 0xFC});
  want.push_back(0x00);
  ASSERT_EQ(want.size(), 512u);
  EXPECT_EQ(std::vector<std::uint8_t>(t.begin(), t.end()), want);
}

TEST(Format3, WriterForms) {
  // With quality 0 the writer produces the status-2 form with no minutiae and bytes 20 and 21 both
  // 0; byte 2 comes from templateParam.
  FtrRecord failed = MakeEmptyFtrRecord();
  failed.templateParam = 2;
  failed.fingerCode = 17;
  failed.quality = 0;
  Bytes t = Encode(failed);
  EXPECT_EQ(t[2], 2);
  EXPECT_EQ(t[4], 2);
  EXPECT_EQ(t[5], 17);
  EXPECT_EQ(t[19], 0);
  EXPECT_EQ(t[20], 0);
  EXPECT_EQ(t[21], 0);
  EXPECT_EQ(t[511], Crc8(t.data(), 511));

  // finished extraction without minutiae
  t = Encode(SampleRecord(0));
  // A finished extraction gets status byte 1, and with no minutiae the length is just 9.
  EXPECT_EQ(t[4], 1);
  EXPECT_EQ(t[19], 0);
  EXPECT_EQ(t[20], 0x00);
  EXPECT_EQ(t[21], 0x09);
  EXPECT_EQ(t[511], Crc8(t.data(), 511));

  // more minutiae than slots: the first 120 are written
  t = Encode(SampleRecord(150));
  // Only 120 slots exist, so 150 minutiae give count 120 and length 489.
  EXPECT_EQ(t[19], 120);
  EXPECT_EQ((t[20] << 8) | t[21], 120 * 4 + 9);

  // encodeMode 0 writes no features
  Bytes u{};
  // With encodeMode 0 the five minutiae are not written and status is 2.
  FtrRecord r = SampleRecord(5);
  ASSERT_EQ(EncodeTemplate(&r, 0, 3, u.data()), 0);
  EXPECT_EQ(u[4], 2);
  EXPECT_EQ(u[19], 0);
}

TEST(Format3, EncodeArguments) {
  FtrRecord r = SampleRecord(1);
  Bytes t{};
  // Null pointers give 20 as a return value with nothing written, while any format other than 3 is
  // thrown as 20.
  EXPECT_EQ(EncodeTemplate(nullptr, 4, 3, t.data()), 20);
  EXPECT_EQ(EncodeTemplate(&r, 4, 3, nullptr), 20);
  EXPECT_EQ(t, Bytes{});
  for (int format : {0, 2, 4, 5, 6, 7}) {
    try {
      EncodeTemplate(&r, 4, format, t.data());
      ADD_FAILURE() << format;
    } catch (const imgStd::CLogicError& e) {
      EXPECT_EQ(e.Code(), 20);
    }
  }
}

TEST(Format3, RoundTripOfEveryDirectionAndPosition) {
  // Two passes give directions 0 to 119 and 120 to 239, so every direction code makes the round
  // trip.
  for (int start = 0; start < 240; start += 120) {
    FtrRecord r = SampleRecord(120);
    for (int i = 0; i < 120; ++i) {
      r.minutiae[i].direction = static_cast<std::uint8_t>(start + i);
      r.minutiae[i].x = static_cast<std::int16_t>(255 - (i * 2) % 256);
      r.minutiae[i].y = static_cast<std::int16_t>(i * 3 + (start ? 1 : 0));  // y up to 358
    }
    r.coreCount = 2;
    // Core direction 41 comes back as 40 while 200 comes back unchanged.
    r.cores[0] = {100, 300, 41, 0, 0, 0};
    r.cores[1] = {5, 6, 200, 0, 0, 0};
    FtrRecord back;
    ASSERT_EQ(Decode(Encode(r), back), 0);
    EXPECT_EQ(back.status, 2);
    EXPECT_EQ(back.minutiaCount, 120);
    EXPECT_EQ(back.fingerCode, 11);
    // Quality is rescaled on the way back, 77 * 63 / 100 = 48; templateParam is not carried, and
    // each minutia reads with quality 32 and type 2.
    EXPECT_EQ(back.quality, 77 * 63 / 100);
    EXPECT_EQ(back.templateParam, 0);
    EXPECT_EQ(back.blockCols, 8);
    EXPECT_EQ(back.blockRows, 11);
    for (int i = 0; i < 120; ++i) {
      EXPECT_EQ(back.minutiae[i].direction, r.minutiae[i].direction) << i;
      EXPECT_EQ(back.minutiae[i].x, r.minutiae[i].x) << i;
      EXPECT_EQ(back.minutiae[i].y, r.minutiae[i].y) << i;
      EXPECT_EQ(back.minutiae[i].quality, 32);
      EXPECT_EQ(back.minutiae[i].type, 2);
    }
    ASSERT_EQ(back.coreCount, 2);
    EXPECT_EQ(back.cores[0].x, 100);
    EXPECT_EQ(back.cores[0].y, 300);
    EXPECT_EQ(back.cores[0].direction, 40);
    EXPECT_EQ(back.cores[0].kind, 3);
    EXPECT_EQ(back.cores[0].state, kNoCore);
    EXPECT_EQ(back.cores[1].direction, 200);
  }
}

TEST(Format3, AngleConversions) {
  struct Case {
    int code, angle;
  };
  // The angle is written as 9 bits, byte 33 plus bit 1 of byte 34; code 60 is 0 degrees and each
  // code is 1.5 degrees, so 61 gives 1.5 rounded to 2, 59 gives 358.5 rounded to 359 and 0 gives
  // 270.
  for (const Case& c : {Case{60, 0}, Case{61, 2}, Case{59, 359}, Case{0, 270}, Case{239, 269}}) {
    FtrRecord r = SampleRecord(1);
    r.minutiae[0].direction = static_cast<std::uint8_t>(c.code);
    const Bytes t = Encode(r);
    EXPECT_EQ(t[33] | (((t[34] >> 1) & 1) << 8), c.angle) << c.code;
  }
  // Reading back, 1 degree and 2 degrees both give code 61, and 359 gives 59.
  for (const Case& c : {Case{59, 359}, Case{61, 2}, Case{61, 1}, Case{60, 0}}) {
    Bytes t = Encode(SampleRecord(1));
    t[33] = static_cast<std::uint8_t>(c.angle & 0xFF);
    // The high bits are set to 0xFC and bit 0 of byte 34 is kept.
    t[34] = static_cast<std::uint8_t>(0xFC | ((c.angle >> 8) << 1) | (t[34] & 1));
    Seal(t);
    FtrRecord r;
    ASSERT_EQ(Decode(t, r), 0);
    EXPECT_EQ(r.minutiae[0].direction, c.code) << c.angle;
  }
}

TEST(Format3, QualityScaling) {
  struct Case {
    int byte, quality;
  };
  // The quality byte is scaled to 0 to 63: 100 gives 63, 50 gives 31, anything above 100 stays 63,
  // and 1 still gives 1 rather than 0.
  for (const Case& c : {Case{1, 1}, Case{100, 63}, Case{255, 63}, Case{0, 0}, Case{50, 31}}) {
    Bytes t = Encode(SampleRecord(3));
    t[6] = static_cast<std::uint8_t>(c.byte);
    Seal(t);
    FtrRecord r;
    ASSERT_EQ(Decode(t, r), 0);
    EXPECT_EQ(r.quality, c.quality) << c.byte;
  }
}

TEST(Format3, NoMinutiaeMeansNoCrcTest) {
  Bytes t = Encode(SampleRecord(4));
  // A count of 0 means no features, so the broken CRC is not tested; status is 0 but the finger is
  // still read.
  t[19] = 0;
  t[511] ^= 0x5A;
  FtrRecord r;
  EXPECT_EQ(Decode(t, r), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.minutiaCount, 0);
  EXPECT_EQ(r.fingerCode, 11);
}

TEST(Format3, SingularPointList) {
  // Writes up to three 3-byte core slots from byte 22 and byte 3, then reseals and decodes.
  auto withCores = [](std::initializer_list<std::array<std::uint8_t, 3>> slots, std::uint8_t byte3) {
    Bytes t = Encode(SampleRecord(2));
    int i = 0;
    for (const auto& s : slots) std::memcpy(t.data() + 22 + 3 * i++, s.data(), 3);
    t[3] = byte3;
    Seal(t);
    FtrRecord r;
    EXPECT_EQ(Decode(t, r), 0);
    return r;
  };
  // The same slots give three cores with byte 3 = 0x07 and none with 0x05; an all-zero first slot
  // also gives none.
  EXPECT_EQ(withCores({{1, 2, 10}, {3, 4, 20}, {5, 6, 31}}, 0x07).coreCount, 3);
  EXPECT_EQ(withCores({{1, 2, 10}, {3, 4, 20}, {5, 6, 31}}, 0x05).coreCount, 0);
  EXPECT_EQ(withCores({{0, 0, 10}, {3, 4, 20}, {5, 6, 30}}, 0x07).coreCount, 0);
  // y = 0x168 = 360 ends the list at the second slot
  const FtrRecord r = withCores({{1, 2, 11}, {3, 0x68, 0x21}, {5, 6, 30}}, 0x07);
  // The list ends where y reaches 360, and the first core's direction 11 reads as 10.
  EXPECT_EQ(r.coreCount, 1);
  EXPECT_EQ(r.cores[0].direction, 10);
  // y = 359 is still inside, so the second core is kept.
  EXPECT_EQ(withCores({{1, 2, 10}, {3, 0x67, 0x21}, {5, 6, 30}}, 0x07).cores[1].y, 359);
}

TEST(Format3, EveryCoveredByteCorruptionIsUnreadable) {
  const Bytes good = Encode(SampleRecord(20));
  ASSERT_EQ(Decode(good), 0);
  for (int i = 0; i < 512; ++i) {
    // Bytes 0, 1 and 3 choose the reader and byte 19 is the count; every other byte, CRC included,
    // is covered.
    if (i < 2 || i == 3 || i == 19) continue;
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes t = good;
      t[i] ^= flip;
      ASSERT_EQ(Decode(t), 21) << "byte " << i << " ^ " << int(flip);
    }
  }
  Bytes t = good;
  t[19] = 0;
  FtrRecord r;
  EXPECT_EQ(Decode(t, r), 0);
  EXPECT_EQ(r.status, 0);
}

TEST(Format3, HostileMinutiaCounts) {
  // Counts above 120 are refused even with a valid CRC.
  for (int n : {121, 128, 200, 255}) {
    Bytes t = Encode(SampleRecord(120));
    t[19] = static_cast<std::uint8_t>(n);
    Seal(t);
    EXPECT_EQ(Decode(t), 21) << n;
  }
}

TEST(Recognition, FirstBytesChooseTheReader) {
  Bytes zero{};
  // All-zero bytes are not a known format, and a null template or record also gives 20.
  EXPECT_EQ(Decode(zero), 20);
  FtrRecord r;
  EXPECT_EQ(DecodeTemplate(nullptr, &r), 20);
  EXPECT_EQ(DecodeTemplate(zero.data(), nullptr), 20);

  // 0x43 0x02 with byte 3 = 0x05 is format 3
  Bytes t = Encode(SampleRecord(3));
  // Byte 1 = 0x02 with byte 3 = 0x05 is still read as format 3 (status 2); byte 3 = 0x07 selects
  // format 5, status 3.
  t[1] = 0x02;
  t[3] = 0x05;
  Seal(t);
  ASSERT_EQ(Decode(t, r), 0);
  EXPECT_EQ(r.status, 2);
  t[3] = 0x07;  // now format 5, whose count is byte 7
  // Format 5 takes its count from byte 7, so it must be set before resealing.
  t[7] = 3;
  Seal(t);
  ASSERT_EQ(Decode(t, r), 0);
  EXPECT_EQ(r.status, 3);
}

// ---- format 5 ----

struct Minutia5 {
  int x, y, dir, flags;
};

// Byte 7 holds the count, by default the two groups' total; two 6-byte core slots from byte 8 and
// two delta slots from byte 20 are marked empty, the group sizes go into bytes 32 and 33, and
// 4-byte minutiae follow from byte 34, low group first.
Bytes Format5(const std::vector<Minutia5>& low, const std::vector<Minutia5>& high, int count = -1) {
  Bytes t{};
  t[0] = 0x43;
  t[1] = 0x02;
  t[2] = 9;
  t[3] = 0x07;
  t[5] = 12;
  t[6] = 55;
  t[7] = static_cast<std::uint8_t>(count >= 0 ? count : int(low.size() + high.size()));
  for (int i = 0; i < 2; ++i) {
    t[8 + 6 * i + 5] = 4;   // no core
    t[20 + 6 * i + 5] = 3;  // no delta
  }
  t[32] = static_cast<std::uint8_t>(low.size());
  t[33] = static_cast<std::uint8_t>(high.size());
  int i = 0;
  for (const auto* group : {&low, &high}) {
    for (const Minutia5& m : *group) {
      std::uint8_t* s = t.data() + 34 + 4 * i++;
      s[0] = static_cast<std::uint8_t>(m.x);
      s[1] = static_cast<std::uint8_t>(m.y);
      s[2] = static_cast<std::uint8_t>(m.dir);
      s[3] = static_cast<std::uint8_t>(m.flags);
    }
  }
  Seal(t);
  return t;
}

TEST(Format5, MinutiaGroupsCellsAndHeader) {
  Bytes t = Format5({{1, 2, 3, 0x05}, {4, 5, 6, 0x10}, {7, 8, 9, 0xE0}}, {{10, 11, 12, 0}, {13, 14, 15, 0}});
  // Bytes 334 and 335 fill the first grid cell, as the expected cell values below show.
  t[334] = 0x21;
  t[335] = 0x45;  // kind 1, v 5
  Seal(t);
  FtrRecord r;
  ASSERT_EQ(Decode(t, r), 0);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.minutiaCount, 5);
  EXPECT_EQ(r.templateParam, 9);
  EXPECT_EQ(r.fingerCode, 12);
  EXPECT_EQ(r.quality, 55);
  EXPECT_EQ(r.blockCols, 8);
  EXPECT_EQ(r.blockRows, 11);
  EXPECT_EQ(r.coreCount, 0);
  EXPECT_EQ(r.deltaCount, 0);
  EXPECT_EQ(r.minutiae[0].quality, 20);
  EXPECT_EQ(r.minutiae[0].type, 2);
  EXPECT_EQ(r.minutiae[1].type, 3);
  EXPECT_EQ(r.minutiae[2].type, 0xE2);
  EXPECT_EQ(r.minutiae[2].y, 8);
  // Minutiae in the second group get 256 added to y, so 11 reads as 267; the flags byte gives
  // types 2, 3 and 0xE2 for 0x05, 0x10 and 0xE0.
  EXPECT_EQ(r.minutiae[3].y, 256 + 11);
  EXPECT_EQ(r.minutiae[4].y, 256 + 14);
  EXPECT_EQ(r.minutiae[4].direction, 15);
  const std::uint8_t cell[10] = {0x80, 0x21, 8, 5, 0, 5, 5, 5, 5, 5};
  EXPECT_EQ(std::memcmp(r.blockCells[0][0].field, cell, 10), 0);
  // The grid is 11 rows of 8 cells, filled row by row; row 11 lies outside it and keeps the empty
  // value 255.
  EXPECT_EQ(r.blockCells[10][7].field[2], 8);
  EXPECT_EQ(r.blockCells[11][0].field[1], 255);  // outside the 11 x 8 grid: still empty

  // byte 7 gives the count even when the groups disagree
  ASSERT_EQ(Decode(Format5({{1, 2, 3, 0}}, {}, 4), r), 0);
  // Byte 7 sets the count even when the groups hold only one minutia.
  EXPECT_EQ(r.minutiaCount, 4);
}

TEST(Format5, SingularPoints) {
  Bytes t = Format5({{1, 2, 3, 0}}, {});
  // y is two little-endian bytes, 0x012C = 300; byte 3 is the direction and byte 5 the kind.
  const std::uint8_t core0[6] = {10, 0x2C, 0x01, 50, 7, 2};  // y = 300
  const std::uint8_t delta0[6] = {20, 30, 0, 10, 8, 1};
  const std::uint8_t delta1[6] = {21, 31, 0, 200, 9, 9};
  std::memcpy(&t[8], core0, 6);
  std::memcpy(&t[20], delta0, 6);
  std::memcpy(&t[26], delta1, 6);
  Seal(t);
  FtrRecord r;
  ASSERT_EQ(Decode(t, r), 0);
  ASSERT_EQ(r.coreCount, 1);
  EXPECT_EQ(r.cores[0].y, 300);
  EXPECT_EQ(r.cores[0].direction, 50);
  EXPECT_EQ(r.cores[0].kind, 2);
  ASSERT_EQ(r.deltaCount, 2);
  // Each delta gets three directions 80 apart, wrapping at 240: 200 gives 200, 40 and 120.
  EXPECT_EQ(r.deltas[0].direction[0], 10);
  EXPECT_EQ(r.deltas[0].direction[1], 90);
  EXPECT_EQ(r.deltas[0].direction[2], 170);
  EXPECT_EQ(r.deltas[1].direction[0], 200);
  EXPECT_EQ(r.deltas[1].direction[1], 40);
  EXPECT_EQ(r.deltas[1].direction[2], 120);
  EXPECT_EQ(r.deltas[1].kind, kNoDelta);  // code 9 reads as "no delta"

  // a first core of type 4 hides the second
  t[8 + 5] = 4;
  // Kind 4 in the first slot ends the core list, so the valid core copied into the second slot is
  // not read.
  std::memcpy(&t[14], core0, 6);
  Seal(t);
  ASSERT_EQ(Decode(t, r), 0);
  EXPECT_EQ(r.coreCount, 0);
}

TEST(Format5, NoFeaturesCrcAndHostileCounts) {
  Bytes t = Format5({}, {}, 0);
  // With no features the CRC is not tested, so the flipped byte 511 still decodes, with status 0.
  t[511] ^= 1;
  FtrRecord r;
  EXPECT_EQ(Decode(t, r), 0);
  EXPECT_EQ(r.status, 0);

  t = Format5({{1, 2, 3, 0}}, {});
  t[100] ^= 1;
  EXPECT_EQ(Decode(t), 21);

  // 40 + 35 = 75 minutiae are accepted; 76 + 0, 40 + 36 and 255 + 255 are refused.
  std::vector<Minutia5> many(40, Minutia5{1, 1, 1, 0});
  EXPECT_EQ(Decode(Format5(many, std::vector<Minutia5>(35, Minutia5{1, 1, 1, 0}))), 0);
  t = Format5(many, std::vector<Minutia5>(35, Minutia5{1, 1, 1, 0}));
  for (auto [low, high] : {std::pair{76, 0}, std::pair{40, 36}, std::pair{255, 255}}) {
    t[32] = static_cast<std::uint8_t>(low);
    t[33] = static_cast<std::uint8_t>(high);
    Seal(t);
    EXPECT_EQ(Decode(t), 21) << low << "+" << high;
  }
  // Byte 7 may go up to 200; 201 is refused.
  t = Format5({{1, 2, 3, 0}}, {}, 201);
  EXPECT_EQ(Decode(t), 21);
  t = Format5({{1, 2, 3, 0}}, {}, 200);
  EXPECT_EQ(Decode(t), 0);
}

// ---- format 4 ----

// n minutiae with angle `angle`, deltas and grid in the tail block that follows them.
Bytes Format4(int n, int angle = 90) {
  // Byte 19 holds the count and minutiae start at byte 31, 4 bytes each, with 9-bit degree angles;
  // bytes 28 and 29 mark no core, and after the minutiae comes a tail with delta slots and 88
  // two-byte grid cells.
  Bytes t{};
  t[0] = 0x43;
  t[1] = 0x03;
  t[2] = 4;
  t[3] = 0x07;
  t[5] = 13;
  t[6] = 66;
  t[19] = static_cast<std::uint8_t>(n);
  t[28] = 0x40;  // no core
  t[29] = 0x40;
  for (int i = 0; i < n; ++i) {
    std::uint8_t* s = t.data() + 31 + 4 * i;
    s[0] = static_cast<std::uint8_t>(i);
    s[1] = static_cast<std::uint8_t>(i + 1);
    s[2] = static_cast<std::uint8_t>(angle & 0xFF);
    s[3] = static_cast<std::uint8_t>(((angle >> 8) & 1) << 1);
  }
  const int tail = 31 + 4 * n;
  t[tail + 6] = 0x30;  // no delta
  t[tail + 7] = 0x30;
  for (int c = 0; c < 88; ++c) {
    t[tail + 8 + 2 * c] = static_cast<std::uint8_t>(c);
    t[tail + 9 + 2 * c] = static_cast<std::uint8_t>(0xC0 | (c & 0x3F));
  }
  Seal(t);
  return t;
}

TEST(Format4, TailBlockMovesIntoPlace) {
  // 74 is the largest count the format takes, so the tail is found at 31 + 4n each time.
  for (int n : {1, 10, 74}) {
    FtrRecord r;
    ASSERT_EQ(Decode(Format4(n), r), 0) << n;
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.minutiaCount, n);
    EXPECT_EQ(r.templateParam, 4);
    EXPECT_EQ(r.quality, 66);
    EXPECT_EQ(r.coreCount, 0);
    EXPECT_EQ(r.deltaCount, 0);
    EXPECT_EQ(r.minutiae[n - 1].x, n - 1);
    EXPECT_EQ(r.minutiae[n - 1].y, n);
    for (int c = 0; c < 88; ++c) {
      const FtrBlockCell& cell = r.blockCells[c / 8][c % 8];
      // Every cell reads with field 0 equal to 3, field 1 from the first byte and field 3 from the
      // low 6 bits of the second.
      ASSERT_EQ(cell.field[0], 3) << n << " cell " << c;
      ASSERT_EQ(cell.field[1], c) << n << " cell " << c;
      ASSERT_EQ(cell.field[3], c & 0x3F) << n << " cell " << c;
    }
  }
}

TEST(Format4, AnglesFlagsAndSingularPoints) {
  struct Case {
    int angle, code;
  };
  // 1 degree gives code 60 here, where format 3 gives 61, so the two readers round differently.
  for (const Case& c : {Case{1, 60}, Case{2, 61}, Case{359, 59}, Case{0, 60}, Case{180, 180}}) {
    FtrRecord r;
    ASSERT_EQ(Decode(Format4(3, c.angle), r), 0);
    EXPECT_EQ(r.minutiae[0].direction, c.code) << c.angle;
  }
  Bytes t = Format4(2);
  t[31 + 3] = static_cast<std::uint8_t>(0x01 | (9 << 2) | 0x40 | 0x80);  // y bit 8, q 9, type 3, bit 5
  t[22] = 7;
  t[23] = 0x2C;
  t[24] = static_cast<std::uint8_t>((45 << 1) | 1);  // half angle 45, y = 300
  t[28] = 0x25;                                      // type 2, quality 5
  const int tail = 31 + 8;
  t[tail] = 9;
  t[tail + 1] = 10;
  t[tail + 2] = static_cast<std::uint8_t>(90 << 1);
  t[tail + 6] = 0x13;
  Seal(t);
  FtrRecord r;
  ASSERT_EQ(Decode(t, r), 0);
  // y bit 8 adds 256; minutia, core and delta qualities come out as four times the stored value (9
  // to 36, 5 to 20, 3 to 12).
  EXPECT_EQ(r.minutiae[0].y, 256 + 1);
  EXPECT_EQ(r.minutiae[0].quality, 36);
  EXPECT_EQ(r.minutiae[0].type, 0x23);
  ASSERT_EQ(r.coreCount, 1);
  EXPECT_EQ(r.cores[0].y, 300);
  // The core angle is stored halved: 45 means 90 degrees, which is 120 in direction codes.
  EXPECT_EQ(r.cores[0].direction, 45 * 240 / 180 + 60);
  EXPECT_EQ(r.cores[0].quality, 20);
  EXPECT_EQ(r.cores[0].kind, 2);
  ASSERT_EQ(r.deltaCount, 1);
  EXPECT_EQ(r.deltas[0].x, 9);
  // The delta direction 180 gives 180 and 180 + 80 wraps to 20.
  EXPECT_EQ(r.deltas[0].direction[0], 180);
  EXPECT_EQ(r.deltas[0].direction[1], 20);
  EXPECT_EQ(r.deltas[0].quality, 12);
  EXPECT_EQ(r.deltas[0].kind, 1);
}

TEST(Format4, HeaderCrcAndHostileCounts) {
  Bytes t = Format4(5);
  // The CRC covers the whole buffer, so a flipped byte 200 gives 21.
  t[200] ^= 1;
  EXPECT_EQ(Decode(t), 21);
  for (int n : {75, 100, 255}) {
    t = Format4(74);
    t[19] = static_cast<std::uint8_t>(n);
    Seal(t);
    EXPECT_EQ(Decode(t), 21) << n;
  }
  // A count of 0 makes ReadTemplateFormat4 return 0 without reading features.
  EXPECT_EQ(ReadTemplateFormat4(Format4(0).data(), *std::make_unique<FtrRecord>()), 0);
  t = Format4(3);
  // Calling ReadTemplateFormat4 directly with byte 3 = 0x06 throws 15.
  t[3] = 0x06;
  FtrRecord r = MakeEmptyFtrRecord();
  try {
    ReadTemplateFormat4(t.data(), r);
    ADD_FAILURE();
  } catch (const imgStd::CLogicError& e) {
    EXPECT_EQ(e.Code(), 15);
  }
}

// ---- format 6 ----

class Format6 {
 public:
  Format6(int level, int width = 256, int height = 360) {
    // Header: magic, version, level and a 4-byte length filled by Done; six 16-bit little-endian
    // values follow, then twelve bytes ending with the count bytes 26 to 30 and the balance byte
    // 31.
    b_ = {'P', 'S', 3, static_cast<std::uint8_t>(level), 0, 0, 0, 0};
    for (int v : {width, height, 1, 2, 500, 500}) Put16(v);
    b_.insert(b_.end(), {5, 6, 17, 80, 2, 9, 0, 0, 0, 0, 0, 0});
  }
  void Put16(int v) {
    b_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b_.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  }
  void Bytes(std::initializer_list<int> v) {
    for (int x : v) b_.push_back(static_cast<std::uint8_t>(x));
  }
  std::uint8_t& at(int i) { return b_[static_cast<std::size_t>(i)]; }
  // Length and the balancing byte 31 (not read) so that the bytes sum to zero.
  ::Bytes Done(int lengthOverride = -1) {
    ::Bytes t{};
    // The length goes little-endian into bytes 4 to 7; byte 31 is then set so that all bytes sum
    // to 0 modulo 256.
    const int length = lengthOverride >= 0 ? lengthOverride : static_cast<int>(b_.size());
    for (int i = 0; i < 4; ++i) b_[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    b_[31] = 0;
    unsigned sum = 0;
    for (std::uint8_t x : b_) sum += x;
    b_[31] = static_cast<std::uint8_t>(-sum);
    std::copy(b_.begin(), b_.end(), t.begin());
    return t;
  }
  int size() const { return static_cast<int>(b_.size()); }

 private:
  std::vector<std::uint8_t> b_;
};

// One core, one delta, two minutiae: one in the first tile, one in the second.
Format6 Level(int level) {
  Format6 f(level);
  // Bytes 26, 27 and 28 hold the core, delta and minutia counts.
  f.at(26) = 1;
  f.at(27) = 1;
  f.at(28) = 2;
  f.Put16(100);
  f.Put16(120);
  f.Bytes({30, 40, 2, 9});
  f.Put16(50);
  f.Put16(60);
  f.Bytes({10, 20, 30, 41, 1, 7});
  // Two tiles of one minutia each; the second tile adds 256 to y, so 10 reads as 266.
  if (level >= 2) f.Bytes({1, 1, /*tile 0*/ 5, 6, 7, 0x13, /*tile 1*/ 8, 10, 9, 0x10});
  if (level >= 3) {
    f.at(29) = 2;
    f.at(30) = 1;
    f.Bytes({1, 0x41, 2, 0x82});
  }
  // Level 4 adds one neighbour per minutia; the byte 0x53 gives ridge count 3 to the first and 5
  // to the second.
  if (level >= 4) f.Bytes({1, 1, /*indexes*/ 1, 0, /*ridge counts*/ 0x53});
  return f;
}

TEST(Format6, LevelsFillTheirSections) {
  FtrRecord r;
  ASSERT_EQ(Decode(Level(1).Done(), r), 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.imageWidth, 256);
  EXPECT_EQ(r.cropX, 1);
  EXPECT_EQ(r.cropY, 2);
  EXPECT_EQ(r.templateParam, 5);
  EXPECT_EQ(r.param3, 6);
  EXPECT_EQ(r.fingerCode, 17);
  EXPECT_EQ(r.quality, 80);
  EXPECT_EQ(r.qualityAux[3], 80);
  EXPECT_EQ(r.descriptor1, 2);
  EXPECT_EQ(r.descriptor2, 7);
  EXPECT_EQ(r.coreCount, 1);
  EXPECT_EQ(r.cores[0].x, 100);
  EXPECT_EQ(r.cores[0].y, 120);
  EXPECT_EQ(r.cores[0].kind, 2);
  EXPECT_EQ(r.cores[0].state, 4);
  EXPECT_EQ(r.deltaCount, 1);
  EXPECT_EQ(r.deltas[0].direction[2], 30);
  EXPECT_EQ(r.deltas[0].kind, 1);
  EXPECT_EQ(r.deltas[0].state, 3);
  EXPECT_EQ(r.minutiaCount, 0);
  EXPECT_EQ(r.blockCols, 8);
  EXPECT_EQ(r.blockRows, 11);

  ASSERT_EQ(Decode(Level(2).Done(), r), 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.minutiaCount, 2);
  EXPECT_EQ(r.minutiae[0].x, 5);
  EXPECT_EQ(r.minutiae[0].y, 6);
  EXPECT_EQ(r.minutiae[0].quality, 12);
  EXPECT_EQ(r.minutiae[0].type, 3);
  EXPECT_EQ(r.minutiae[1].x, 8);
  EXPECT_EQ(r.minutiae[1].y, 256 + 10);
  EXPECT_EQ(r.blockCols, 8);

  ASSERT_EQ(Decode(Level(3).Done(), r), 0);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.blockCols, 2);
  EXPECT_EQ(r.blockRows, 1);
  EXPECT_EQ(r.blockCells[0][1].field[0], 2);
  EXPECT_EQ(r.blockCells[0][1].field[1], 2);
  EXPECT_EQ(r.blockCells[0][1].field[3], 2);

  ASSERT_EQ(Decode(Level(4).Done(), r), 0);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.neighbourhoods[0].index[0], 1);
  EXPECT_EQ(r.neighbourhoods[0].ridgeCount[0], 3);
  EXPECT_EQ(r.neighbourhoods[1].index[0], 0);
  EXPECT_EQ(r.neighbourhoods[1].ridgeCount[0], 5);
  EXPECT_EQ(r.neighbourhoods[0].index[1], kNoNeighbour);
  EXPECT_EQ(r.neighbourhoods[0].ridgeCount[1], kNoRidgeCount);
}

TEST(Format6, HeaderAndSumTests) {
  struct Case {
    const char* what;
    int version, level, code;
  };
  // Versions 0 and 2 give 14, version 4 and level 5 give 15.
  for (const Case& c : {Case{"old version", 2, 2, 14}, Case{"version 0", 0, 2, 14}, Case{"new version", 4, 2, 15},
                        Case{"level 5", 3, 5, 15}}) {
    Format6 f = Level(2);
    f.at(2) = static_cast<std::uint8_t>(c.version);
    f.at(3) = static_cast<std::uint8_t>(c.level);
    EXPECT_EQ(Decode(f.Done()), c.code) << c.what;
  }
  Bytes t = Level(2).Done();
  t[40] += 1;
  EXPECT_EQ(Decode(t), 21);
  // A declared length of 0 skips the sum test, so the changed byte passes.
  t = Level(2).Done(0);  // the sum is not tested when L is 0
  t[40] += 1;
  EXPECT_EQ(Decode(t), 0);
  // level 0 or no minutiae: header only
  Format6 none = Level(0);
  // Level 0 reads only the header, with status 0 and no cores.
  FtrRecord r;
  ASSERT_EQ(Decode(none.Done(), r), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.coreCount, 0);
}

TEST(Format6, HostileCountsAndLengths) {
  struct Case {
    const char* what;
    int offset, value;
  };
  // Limits that fail with 21: 4 cores or deltas, 201 minutiae, 3 minutiae when the tiles hold 2,
  // and 33 grid columns or rows.
  for (const Case& c : {Case{"cores", 26, 4}, Case{"deltas", 27, 4}, Case{"minutiae", 28, 201},
                        Case{"tile counts", 28, 3}, Case{"grid cols", 29, 33}, Case{"grid rows", 30, 33}}) {
    Format6 f = Level(3);
    f.at(c.offset) = static_cast<std::uint8_t>(c.value);
    EXPECT_EQ(Decode(f.Done()), 21) << c.what;
  }
  // declared length past the 512-byte buffer
  EXPECT_EQ(Decode(Level(2).Done(513)), 21);
  EXPECT_EQ(Decode(Level(2).Done(0x7FFFFFFF)), 21);
  // image wider than the block grid holds at level 1
  Format6 wide(1, 2048, 360);
  // 2048 pixels across does not fit the block grid at level 1.
  wide.at(28) = 1;
  EXPECT_EQ(Decode(wide.Done()), 21);
  // grid that runs past the end of the buffer
  Format6 f = Level(3);
  // A 32 x 32 grid runs past 512 bytes; length 0 skips the sum, so only the bound test can catch
  // it.
  f.at(29) = 32;
  f.at(30) = 32;
  EXPECT_EQ(Decode(f.Done(0)), 21);
  // neighbour count above 32, neighbour index not below n
  Format6 g = Level(4);
  // Raising the first neighbour count to 33 is refused, as is a neighbour index of 2 with only 2
  // minutiae.
  g.at(g.size() - 5) = 33;
  EXPECT_EQ(Decode(g.Done()), 21);
  Format6 h = Level(4);
  h.at(h.size() - 3) = 2;
  EXPECT_EQ(Decode(h.Done()), 21);
  // many minutiae in one tile running past the buffer
  Format6 k(2);
  // One tile claiming 200 minutiae runs past the buffer; length 0 leaves the bound test to catch
  // it.
  k.at(28) = 200;
  k.Bytes({200, 0});
  EXPECT_EQ(Decode(k.Done(0)), 21);
}

// One flipped byte anywhere the integrity test covers makes the template unreadable; only the
// recognition bytes, the length and the count that means "no features" are exempt.
TEST(Integrity, OneByteCorruptionsPerFormat) {
  struct Case {
    const char* format;
    Bytes good;
    int covered;  // bytes under the CRC or the byte sum
    std::vector<int> exempt;
  };
  // Formats 4 and 5 are covered by the CRC over all 512 bytes, format 6 by the byte sum over its
  // length; the exempt bytes choose the reader, hold the length or the zero-feature count, and
  // format 6's version and level bytes are exempt as well.
  const Case cases[] = {
      {"format 4", Format4(12), 512, {0, 1, 3, 19}},
      {"format 5", Format5({{1, 2, 3, 4}, {5, 6, 7, 8}}, {{9, 10, 11, 12}}), 512, {0, 1, 3, 7}},
      {"format 6", Level(4).Done(), Level(4).size(), {0, 1, 2, 3, 4, 5, 6, 7, 28}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Decode(c.good), 0) << c.format;
    for (int i = 0; i < c.covered; ++i) {
      if (std::find(c.exempt.begin(), c.exempt.end(), i) != c.exempt.end()) continue;
      Bytes t = c.good;
      t[i] ^= 0x01;
      ASSERT_EQ(Decode(t), 21) << c.format << " byte " << i;
    }
  }
}

}  // namespace
