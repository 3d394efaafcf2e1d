// The simulated scanner for the fingerprint tests: the project's synthetic prints written once per
// program into a folder (removed when the program exits), and the "scanner" part of the stand-ins'
// state that lays them on.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qortest {

// Points Velatrix at the simulated scanner's transport module (before the library first looks).
void useSimulatedScanner();
// The folder with 1_0.pgm .. 4_2.pgm (finger_impression) and poor.pgm.
std::string fpPrintsFolder();
// The "scanner" state: the finger on with the queued prints, or off when `prints` is empty.
nlohmann::json scannerWith(const std::vector<std::string>& prints);
// The hex template (the form of a card's FpData) of impression 0 of a finger, with its finger code.
std::string fpTemplateHex(unsigned finger, int fingerCode);

}  // namespace qortest
