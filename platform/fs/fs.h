// Folders of the program and the user, and joins that cannot leave a root.
// Paths cross this interface as std::filesystem::path; text as UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qor::fs {

using Path = std::filesystem::path;

Path fromUtf8(std::string_view utf8);
std::string toUtf8(const Path& path);

// The user's application-data folder: APPDATA when set; otherwise on Linux $XDG_CONFIG_HOME or
// ~/.config, on Windows the roaming folder of the user profile. Never the file-system root.
Path appDataDir();

// The folder of the running program.
Path programDir();

// The working folder.
Path currentDir();

// Creates a folder with its missing parents; true when it exists afterwards.
bool createDirectories(const Path& dir, std::error_code& ec);

// root joined with a relative path (already decoded by the caller), or nothing when the result
// would lie outside root: absolute parts, drive names, ".." that climbs out, or a symbolic link
// that leads out. The result need not exist.
std::optional<Path> joinInside(const Path& root, std::string_view relativeUtf8);

// Writes the bytes to a file that only its owner may read or write (created, or emptied first;
// Windows: the folder's inherited rights).
std::error_code writeOwnerOnly(const Path& file, std::string_view bytes);

}  // namespace qor::fs
