#include "service/config/settings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "service/Log.h"
#include "service/config/config.h"

namespace qor {

std::string webapiPort;
std::string serverPort;
std::string socketioPort;
std::string httpsServerPort;
std::string httpsWebapiPort;
std::atomic<bool> enableQuit{false};

namespace {

constexpr const char* kDefaultHttpPort = "8989";
constexpr const char* kDefaultSocketioPort = "5000";
constexpr const char* kDefaultHttpsPort = "9199";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

config::Config defaultConfig() {
  auto cfg = config::Config::NewDefault();
  cfg.AddSection("Ports");
  cfg.AddSection("Https");
  cfg.AddSection("Access");
  cfg.AddOption("Ports", "webapiPort", kDefaultHttpPort);
  cfg.AddOption("Ports", "socketioPort", kDefaultSocketioPort);
  cfg.AddOption("Https", "webapiPort", kDefaultHttpsPort);
  cfg.AddOption("Access", "LocalhostOnly", "true");
  cfg.AddOption("Access", "enableQuit", "true");
  return cfg;
}

std::optional<std::string> fileText(const fs::Path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// What an interrupted write of config.ini by an earlier version leaves (this one writes it whole):
// nothing, or a proper beginning of that text, whatever folder its header names, that ends inside
// a line. Anything else is the user's: also a beginning that ends at a line end, as an editor that
// trims the final empty line saves the file, or one without its last sections.
bool isCutShort(std::string_view text, const fs::Path& file) {
  if (text.empty()) return true;
  if (text.back() == '\n') return false;
  const std::string full = defaultConfig().write(configHeader(file));
  const std::string path = fs::toUtf8(file);
  const std::size_t at = full.find(path);
  const std::string_view before = std::string_view(full).substr(0, at);
  const std::string_view after = std::string_view(full).substr(at + path.size());
  if (text.size() <= before.size()) return before.starts_with(text);
  if (!text.starts_with(before)) return false;
  text.remove_prefix(before.size());
  const std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return text.find('\n') == std::string_view::npos;  // inside the folder's line
  text.remove_prefix(eol);
  return text.size() < after.size() && after.starts_with(text);
}

// Renames the file to the first free name of "<file>.broken", "<file>.broken.2", ...
std::optional<fs::Path> setAside(const fs::Path& file, std::error_code& ec) {
  for (int i = 1; i <= 100; ++i) {
    fs::Path aside = file;
    aside += i == 1 ? std::string(".broken") : ".broken." + std::to_string(i);
    if (std::filesystem::exists(aside, ec)) continue;
    if (ec) return std::nullopt;
    std::filesystem::rename(file, aside, ec);
    if (ec) return std::nullopt;
    return aside;
  }
  ec = std::make_error_code(std::errc::file_exists);
  return std::nullopt;
}

}  // namespace

std::string getAppDataPath() {
  std::string base = fs::toUtf8(fs::appDataDir());
  std::replace(base.begin(), base.end(), '\\', '/');
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Qoravint";
}

fs::Path appDataDirectory() {
  const fs::Path dir = fs::fromUtf8(getAppDataPath()).make_preferred();
  std::error_code ec;
  fs::createOwnerOnlyDirectory(dir, ec);
  return dir;
}

std::pair<bool, std::error_code> PathExists(const fs::Path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(st)) return {true, {}};
  if (!ec || ec == std::errc::no_such_file_or_directory) return {false, {}};
  return {false, ec};
}

std::string configHeader(const fs::Path& configFile) {
  const char* const lines[] = {
      "服务配置文件",
      "本配置文件位置：",
      nullptr,  // the file's own path
      "服务端口配置Ports：",
      "webapiPort：用于配置http接口，默认为8989,调用示例为",
      "\thttp://localhost:8989/api/ReadMsg",
      "webapi读卡参数请参考开发文档",
      "socketioPort：用于配置Socket.io接口，默认为5000",
      "Https：设置https端口",
      "LocalhostOnly：配置服务是否只在本机访问，默认只能本机访问，如果需要在其他的计算机上访问服务，需要设置为false",
      "enableQuit：配置是否可以关闭服务，可以使用stop.bat来退出程序",
      "",
      "！！配置文件更改后请退出程序，重启QorCard.exe生效！！",
  };
  std::string header;
  for (const char* l : lines) {
    header += l ? std::string(l) : fs::toUtf8(configFile);
    header += "\r\n";
  }
  return header;
}

void getConfigPorts() {
  const fs::Path file = appDataDirectory() / "config.ini";
  // A leftover of a write that was cut off is never read, and goes.
  std::error_code ignored;
  std::filesystem::remove(fs::atomicTempFile(file), ignored);
  auto [exists, statError] = PathExists(file);

  std::string http = kDefaultHttpPort, sio = kDefaultSocketioPort, https = kDefaultHttpsPort;
  std::string localhostOnly = "true";
  bool quit = true;

  bool keepDefaults = false;
  std::optional<fs::Path> aside;
  if (exists) {
    // A file that a crash cut short counts as missing; it is kept aside, as it may be all a user has.
    if (const auto text = fileText(file); text && isCutShort(*text, file)) {
      std::error_code ec;
      if ((aside = setAside(file, ec))) {
        exists = false;
      } else {
        log::line("config.ini: cut short and cannot be set aside (" + ec.message() + "), using the defaults");
        keepDefaults = true;
      }
    }
  }

  if (keepDefaults) {
    // Neither read nor replaced.
  } else if (exists) {
    auto [cfg, err] = config::ReadDefault(file);
    if (err) {
      log::line("config.ini: " + err.text() + ", using the defaults");
    } else {
      // A missing or empty port keeps its default rather than letting the system pick one.
      auto port = [&](const char* section, const char* key, const char* fallback) {
        std::string v = cfg->String(section, key).first;
        return v.empty() ? std::string(fallback) : v;
      };
      http = port("Ports", "webapiPort", kDefaultHttpPort);
      sio = port("Ports", "socketioPort", kDefaultSocketioPort);
      https = port("Https", "webapiPort", kDefaultHttpsPort);
      localhostOnly = cfg->String("Access", "LocalhostOnly").first;
      quit = lower(cfg->String("Access", "enableQuit").first) == "true";
    }
  } else if (statError) {
    // Something is there but cannot be looked at: leave it alone.
    log::line("config.ini: " + statError.message() + ", using the defaults");
  } else {
    // Settings and the data folder's path are its owner's only.
    using std::filesystem::perms;
    const auto err = defaultConfig().WriteFile(file, perms::owner_read | perms::owner_write, configHeader(file));
    const std::string cut = aside ? "cut short, kept as " + fs::toUtf8(aside->filename()) : "";
    if (!err) {
      if (aside) log::line("config.ini: " + cut + " and written anew");
    } else {
      // The defaults apply all the same; say why no file holds them.
      log::line("config.ini: " + (aside ? cut + "; " : "") + "cannot be written, using the defaults (" + err.text() +
                ")");
    }
    httpsWebapiPort = kDefaultHttpsPort;
  }

  // Only "false" opens every interface; anything unrecognised keeps the loopback binding.
  std::string prefix = "localhost:";
  const std::string lo = lower(localhostOnly);
  if (lo == "false") {
    prefix = ":";
  } else if (lo != "true" && !localhostOnly.empty()) {
    log::line("LocalhostOnly \"" + localhostOnly + "\" is neither true nor false; listening on localhost only");
  }

  webapiPort = http;
  serverPort = prefix + http;
  socketioPort = prefix + sio;
  httpsServerPort = prefix + https;
  enableQuit = quit;
}

std::string barePort(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(colon + 1);
}

std::string serverStartLine(const std::string& why, const std::string& address, const char* setting) {
  // The listen step's failures are the port's; a certificate's are logged as they come.
  if (why.rfind("listen tcp ", 0) != 0) return why;
  return why + "; port " + barePort(address) + " is set by config.ini " + setting;
}

}  // namespace qor
