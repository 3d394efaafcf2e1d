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

// The same, but a folder made here is its owner's alone (Linux: mode 0700; the parents by the
// umask; Windows: the inherited rights). A folder that exists keeps its mode.
bool createOwnerOnlyDirectory(const Path& dir, std::error_code& ec);

// root joined with a relative path (already decoded by the caller), or nothing when the result
// would lie outside root: absolute parts, drive names, ".." that climbs out, or a symbolic link
// that leads out. The result need not exist.
std::optional<Path> joinInside(const Path& root, std::string_view relativeUtf8);

// Writes the bytes to a file that only its owner may read or write (created, or emptied first;
// Windows: the folder's inherited rights).
std::error_code writeOwnerOnly(const Path& file, std::string_view bytes);

// The step at which writeAtomically failed: making the file (the temporary file, or its rename over
// the name), or filling and flushing it.
enum class WriteStep { Create, Write };

// Whether writeAtomically waits for the disk: for a file that must be whole or absent also after a
// power cut (settings), or not, for a working file that only a crash of the program must not leave
// cut (the rename alone sees to that).
enum class Flush { ToDisk, No };

// Writes the bytes to the file whole or not at all: into "<file>.tmp" beside it (any leftover of
// an earlier attempt replaced), flushed to the disk, then renamed over the name. A failure leaves
// the file as it was, removes the temporary file and, when asked, tells its step. A new file gets
// `perm` (less the umask); Windows: the folder's inherited rights.
std::error_code writeAtomically(const Path& file, std::string_view bytes,
                                std::filesystem::perms perm = std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write,
                                WriteStep* failedAt = nullptr, Flush flush = Flush::ToDisk);

// The temporary file of writeAtomically for `file`: nothing but a leftover of an interrupted write
// once no write runs.
Path atomicTempFile(const Path& file);

}  // namespace qor::fs
