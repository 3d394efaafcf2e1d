// A fresh folder for a test under the temporary folder, removed with all it holds when the object
// goes: at the end of a test's scope or its fixture, whether the test passed or failed. Folders
// still held when the process exits (a static one, or a death test's child ending in exit()) are
// removed then, by the process that made them only: a forked child leaves its parent's alone.
#pragma once

#include <filesystem>
#include <string>

namespace qor::testsupport {

class TempFolder {
 public:
  // <temporary folder>/<stem>_<process id>_<n>, made empty; a '/' or '\' in the stem (a
  // parameterised test's name) becomes '_'.
  explicit TempFolder(std::string stem);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace qor::testsupport
