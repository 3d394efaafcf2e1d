/*
 * POSIX side of the file-system helpers. Folder lookups fall back step by step through environment
 * variables and /proc. The writers use raw descriptors so that modes, short writes and flushing
 * are under control. writeAtomically writes a fresh temporary file beside the target, flushes it
 * when asked, renames it over the name and then flushes the folder; on any failure it removes the
 * temporary file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs/fs.h"

namespace qor::fs {

Path appDataDir() {
  // APPDATA wins whenever it is set and non-empty. XDG_CONFIG_HOME counts only as an absolute
  // path, and a HOME of / is passed over, so the result never sits at the root.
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
  // Without a readable /proc/self/exe link, the working folder stands in.
  if (ec) return currentDir();
  return exe.parent_path();
}

namespace {

// Every byte to fd, through short writes and interruptions.
std::error_code writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call wrote nothing and is retried; after a short write the rest is left for
      // the next round.
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::error_code writeOwnerOnly(const Path& file, std::string_view bytes) {
  // The 0600 mode applies only when the file is created here; a missing parent folder makes this
  // open fail.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  // An older file keeps its mode through O_TRUNC; narrow it too.
  if (::fchmod(fd, 0600) != 0) ec = {errno, std::generic_category()};
  if (!ec) ec = writeAll(fd, bytes);
  // A close error is reported only when nothing failed before it.
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

std::error_code writeAtomically(const Path& file, std::string_view bytes, std::filesystem::perms perm,
                                WriteStep* failedAt, Flush flush) {
  const auto sysError = [] { return std::error_code(errno, std::generic_category()); };
  const auto createFailed = [&] {
    if (failedAt) *failedAt = WriteStep::Create;
    return sysError();
  };
  const Path tmp = atomicTempFile(file);
  // A fresh file, so neither an older mode nor a link left at the name is taken over.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return createFailed();
  // O_EXCL refuses anything that appeared at the temporary name after the unlink; the mode passed
  // here is reduced by the umask.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return createFailed();
  std::error_code ec = writeAll(fd, bytes);
  if (!ec && flush == Flush::ToDisk && ::fsync(fd) != 0) ec = sysError();
  if (::close(fd) != 0 && !ec) ec = sysError();
  // Errors in writing, fsync or close count as the Write step. A failed rename counts as Create,
  // as do a failed unlink or open above.
  if (ec) {
    if (failedAt) *failedAt = WriteStep::Write;
  } else if (::rename(tmp.c_str(), file.c_str()) != 0) {
    ec = createFailed();
  }
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  if (flush == Flush::No) return {};
  // The rename itself reaches the disk with the folder.
  const Path dir = file.has_parent_path() ? file.parent_path() : Path(".");
  // A folder that cannot be opened or flushed does not fail the write, since the file is already
  // in place.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

bool createOwnerOnlyDirectory(const Path& dir, std::error_code& ec) {
  ec.clear();
  // An existing folder returns at once and keeps its mode.
  if (std::filesystem::is_directory(dir, ec)) return true;
  // Parents come from createDirectories with umask modes. The comparison with its own parent stops
  // at the root, whose parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir && !createDirectories(dir.parent_path(), ec)) return false;
  // EEXIST is tolerated for a folder made meanwhile; the is_directory check below still fails when
  // a file holds the name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = {errno, std::generic_category()};
    return false;
  }
  return std::filesystem::is_directory(dir, ec);
}

}  // namespace qor::fs
