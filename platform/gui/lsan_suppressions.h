// Leaks the sanitizer is not to report in programs with the GTK backend. GTK, fontconfig and
// D-Bus keep caches for the life of the process by design. OpenSSL's per-thread state may be
// caught half freed by threads that end as the program exits.
#pragma once

namespace qor::gui {

inline constexpr const char* kLeakSuppressions =
    "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
    "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libgdk_pixbuf-2.0.so\n"
    "leak:libnotify.so\nleak:libatk\nleak:libdbus\nleak:libX11.so\nleak:libpixman\n"
    "leak:CRYPTO_zalloc\nleak:CRYPTO_strndup\nleak:CRYPTO_malloc\n";

}  // namespace qor::gui
