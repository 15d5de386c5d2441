#include "app/CliSecrets.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "app/CliOptions.h"

namespace app {

namespace {

const char* const kPasswordOptions[] = {"--password", "--proxy-password", "--socks-password"};

void Blank(char* s) {
  std::memset(s, '*', std::strlen(s));
}

std::string FirstLine(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ECliUsage("cannot read the password file '" + file + "': " + std::strerror(errno));
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads a line from the terminal with echo off; the echo comes back whatever happens.
std::string ReadFromTerminal(const std::string& prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw ECliUsage("a password of '-' is read from the terminal, and there is none");
  termios saved{};
  const bool tty = ::tcgetattr(fd, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  if (tty) ::tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!::write(fd, "\n", 1);
  ::close(fd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void Resolve(std::string& password, const char* variable, const std::string& prompt,
             const PasswordSources& sources) {
  if (password == "-") {
    password = sources.readSecret(prompt);
  } else if (password.empty()) {
    if (const char* v = sources.getenv(variable)) password = v;
  }
}

// Where the passwords of "scheme://user:password@host" are in text: offset and length.
std::vector<std::pair<size_t, size_t>> UrlPasswords(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> found;
  for (size_t sep = text.find("://"); sep != std::string::npos; sep = text.find("://", sep + 3)) {
    const size_t start = sep + 3;
    const size_t end = std::min(text.find_first_of("/?# \t\r\n\"'<>", start), text.size());
    const size_t at = text.rfind('@', end - 1);
    if (end == start || at == std::string::npos || at < start) continue;
    const size_t colon = text.find(':', start);
    if (colon < at) found.emplace_back(colon + 1, at - colon - 1);
  }
  return found;
}

}  // namespace

std::string MaskUrlPasswords(const std::string& text) {
  std::string out;
  size_t pos = 0;
  for (const auto& [offset, length] : UrlPasswords(text)) {
    out.append(text, pos, offset - pos);
    out += "***";
    pos = offset + length;
  }
  return out + text.substr(pos);
}

void ScrubPasswordArgs(int argc, char** argv) {
  bool options = true;  // until "--"
  for (int i = 1; i < argc; ++i) {
    for (const auto& [offset, length] : UrlPasswords(argv[i])) std::memset(argv[i] + offset, '*', length);
    const std::string_view arg = argv[i];
    if (arg == "--") options = false;
    for (const char* name : kPasswordOptions) {
      const std::string_view n = name;
      if (!options) break;
      if (arg == n && i + 1 < argc) {
        if (std::strcmp(argv[i + 1], "-") != 0) Blank(argv[i + 1]);
        ++i;
        break;
      }
      if (arg.size() > n.size() && arg.substr(0, n.size()) == n && arg[n.size()] == '=' &&
          arg.substr(n.size() + 1) != "-") {
        Blank(argv[i] + n.size() + 1);
      }
    }
  }
}

void ResolvePasswords(CliOptions& o, const PasswordSources& sources) {
  if (!o.passwordFile.empty()) {
    if (!o.password.empty())
      throw ECliUsage("give the password either with --password or with --password-file");
    o.password = FirstLine(o.passwordFile);
  }
  Resolve(o.password, "TACHYLOAD_PASSWORD", "Password for " + o.user + ": ", sources);
  Resolve(o.proxyPassword, "TACHYLOAD_PROXY_PASSWORD", "Proxy password for " + o.proxyUser + ": ", sources);
  Resolve(o.socks.password, "TACHYLOAD_SOCKS_PASSWORD", "SOCKS password for " + o.socks.user + ": ", sources);
}

PasswordSources ProcessPasswordSources() {
  return {[](const char* name) { return std::getenv(name); }, ReadFromTerminal};
}

}  // namespace app
