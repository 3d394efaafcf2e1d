// The virtual M1 card on the virtual reader: 64 blocks of 16 bytes in 16 sectors, keys A and B
// per sector, a block operation only after the block's sector was authenticated since the last
// reset, and halt. The card itself is described by "m1" in state.json; what the service changes
// (written blocks, the selected / authenticated / halted session) lives in m1.json beside it, so
// it survives between calls.
#pragma once

#include <cstdint>
#include <string>

#include "sim/simcore/SimState.h"

namespace qorsim::m1 {

inline constexpr int kOk = 0;
inline constexpr int kNoCard = 1;            // no card in the field (or not on this port)
inline constexpr int kAuthFailed = 2;        // wrong key
inline constexpr int kNotAuthenticated = 3;  // not reset, halted, or the sector not authenticated
inline constexpr int kBadBlock = 4;          // block number outside 0-63
inline constexpr int kBadKeyType = 5;        // key type other than 0 (A) or 1 (B)

inline constexpr int kBlocks = 64;

bool present(const State& s);
int reset(const State& s, std::uint32_t* serial, std::uint32_t* size);
int authenticate(const State& s, int keyType, int block, const std::uint8_t* key);
int readBlock(const State& s, int block, std::uint8_t* out);
int writeBlock(const State& s, int block, const std::uint8_t* in);
int halt(const State& s);

// Appends one line to a log file of the state folder (nothing without QORSIM_DIR).
void appendLine(const State& s, const char* file, const std::string& line);

}  // namespace qorsim::m1
