#include "cmake/tests/TempFolder.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>

namespace qor::testsupport {
namespace {

long processId() {
#if defined(_WIN32)
  return _getpid();
#else
  return ::getpid();
#endif
}

void removeQuietly(const std::filesystem::path& p) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  if (stdfs::remove_all(p, ec) != static_cast<std::uintmax_t>(-1) || !stdfs::exists(p, ec)) return;
  // A test may have taken the write right away from a folder of its own (an unwritable data
  // folder): give it back and try once more.
  stdfs::permissions(p, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  for (auto it = stdfs::recursive_directory_iterator(p, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  }
  stdfs::remove_all(p, ec);
}

// The folders this process holds, each with the process that made it; at exit the ones left.
class Held {
 public:
  static Held& instance() {
    static Held held;
    return held;
  }
  void add(const std::filesystem::path& p) {
    std::lock_guard lock(m_);
    folders_[p] = processId();
  }
  // True when this process made the folder (and so may remove it).
  bool drop(const std::filesystem::path& p) {
    std::lock_guard lock(m_);
    const auto it = folders_.find(p);
    if (it == folders_.end()) return false;
    const bool mine = it->second == processId();
    folders_.erase(it);
    return mine;
  }
  ~Held() {
    for (const auto& [p, owner] : folders_) {
      if (owner == processId()) removeQuietly(p);
    }
  }

 private:
  std::mutex m_;
  std::map<std::filesystem::path, long> folders_;
};

}  // namespace

TempFolder::TempFolder(std::string stem) {
  std::replace(stem.begin(), stem.end(), '/', '_');
  std::replace(stem.begin(), stem.end(), '\\', '_');
  static std::atomic<unsigned> counter{0};
  Held& held = Held::instance();  // made before this folder, so gone after it
  const auto base = std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(processId()) + "_");
  for (;;) {
    path_ = base;
    path_ += std::to_string(counter++);
    // A folder of an earlier process that had the same id is taken over and emptied.
    removeQuietly(path_);
    if (std::filesystem::create_directories(path_)) break;
  }
  held.add(path_);
}

TempFolder::~TempFolder() {
  if (Held::instance().drop(path_)) removeQuietly(path_);
}

}  // namespace qor::testsupport
