// The stand-in's state folder for one test: a fresh folder named by QORSIM_DIR, its settings and
// its call log.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace trevalin_test {

// Overwrites any value already set.
inline void setEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

class SimState {
 public:
  explicit SimState(const std::string& tag) {
    // The per-process counter keeps two folders made in one process apart even if random_device
    // repeats a value.
    const std::string unique = std::to_string(std::random_device{}()) + "-" + std::to_string(counter()++);
    dir_ = std::filesystem::temp_directory_path() / ("qorsim-" + tag + "-" + unique);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The variable is process-wide and the last SimState built wins; the destructor does not
    // restore it.
    setEnv("QORSIM_DIR", dir_.string());
  }
  ~SimState() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

  // Replaces the settings file on each call; the tests write key=value lines such as ReadMsg=3.
  void settings(const std::string& lines) const { std::ofstream(dir_ / "Qor_IDCardRead.ini") << lines; }
  void record(const std::vector<std::uint8_t>& bytes) const {
    std::ofstream(dir_ / "Qor_IDCardRead.record", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // With no log file, the result is empty, which the tests read as no calls made.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "Qor_IDCardRead.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Removing a log that does not exist is not an error.
  void clearCalls() const { std::filesystem::remove(dir_ / "Qor_IDCardRead.log"); }

 private:
  // The counter is a function-local static.
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

}  // namespace trevalin_test
