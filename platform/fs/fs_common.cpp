/*
 * Platform-neutral part of the file-system helpers: UTF-8 conversion of paths, the temporary-file
 * name, and joinInside. joinInside checks a relative path three times: first by its form, then
 * lexically against the canonical root, then again after following the symbolic links of its
 * existing part.
 */
#include "platform/fs/fs.h"

#include <algorithm>

namespace qor::fs {
namespace {

// True when `inner` is `outer` or lies beneath it; both already normal.
bool isWithin(const Path& outer, const Path& inner) {
  // Compares whole components, not characters: outer /r/www holds /r/www/x but not /r/wwwx, and
  // not /r, where inner runs out first.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // A trailing separator appears as a last empty component; it must not require an empty
    // component in inner.
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

Path fromUtf8(std::string_view utf8) {
  return Path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string toUtf8(const Path& path) {
  const std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

bool createDirectories(const Path& dir, std::error_code& ec) {
  ec.clear();
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  return std::filesystem::is_directory(dir, ec);
}

Path atomicTempFile(const Path& file) {
  Path tmp = file;
  tmp += ".tmp";
  return tmp;
}

Path currentDir() {
  std::error_code ec;
  Path p = std::filesystem::current_path(ec);
  return ec ? Path(".") : p;
}

std::optional<Path> joinInside(const Path& root, std::string_view relativeUtf8) {
  if (relativeUtf8.find('\0') != std::string_view::npos) return std::nullopt;
  const Path rel = fromUtf8(relativeUtf8);
  if (rel.has_root_name() || rel.has_root_directory() || rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel) {
    // A root name can also sit in a later component, such as a drive part, so every part is
    // checked.
    if (part.has_root_name()) return std::nullopt;
  }

  std::error_code ec;
  // The root is made absolute and canonical so that both checks below compare against the same
  // real base.
  const Path base = std::filesystem::weakly_canonical(std::filesystem::absolute(root, ec), ec);
  if (ec) return std::nullopt;
  // Normalizing folds ".." away before the check: sub/../../secret.txt under /r/www becomes
  // /r/secret.txt and is refused.
  const Path joined = (base / rel).lexically_normal();
  if (!isWithin(base, joined)) return std::nullopt;

  // Follow symbolic links of the part that exists.
  const Path real = std::filesystem::weakly_canonical(joined, ec);
  if (ec || !isWithin(base, real.lexically_normal())) return std::nullopt;
  // The lexical join is returned, not the resolved one, so a link that stays inside is kept as
  // written.
  return joined;
}

}  // namespace qor::fs
