// main() of a benchmark that loads the stand-ins: their folder (QOR_SIM_DIR) must be on the
// library search path from the start, so the program starts itself again with it when missing.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

inline int runWithSimLibraryPath(int argc, char** argv) {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (!path || std::string(path).find(QOR_SIM_DIR) == std::string::npos) {
    std::string p = QOR_SIM_DIR;
    if (path && *path) p += std::string(":") + path;
    ::setenv("LD_LIBRARY_PATH", p.c_str(), 1);
    ::execv("/proc/self/exe", argv);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
