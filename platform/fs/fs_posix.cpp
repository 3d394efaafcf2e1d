#include <unistd.h>

#include <cstdlib>

#include "platform/fs/fs.h"

namespace qor::fs {

Path appDataDir() {
  if (const char* v = std::getenv("APPDATA"); v && *v) return fromUtf8(v);
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v && v[0] == '/') return fromUtf8(v);
  if (const char* home = std::getenv("HOME"); home && *home && std::string_view(home) != "/") {
    return fromUtf8(home) / ".config";
  }
  // No usable home: a per-user folder under /tmp rather than the file-system root.
  return Path("/tmp") / ("qoravint-" + std::to_string(getuid())) / ".config";
}

Path programDir() {
  std::error_code ec;
  Path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return currentDir();
  return exe.parent_path();
}

}  // namespace qor::fs
