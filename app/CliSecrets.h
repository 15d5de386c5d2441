// Keeping the command line's passwords out of sight: out of the process's
// argument list (which every user of the machine can read in /proc), out of
// every text the program prints or writes, and off the terminal when typed.
#pragma once

#include <functional>
#include <string>

namespace app {

struct CliOptions;

// text with the password of every "scheme://user:password@host" in it shown as
// "***"; the user name stays, so the reader still sees whose login it was.
std::string MaskUrlPasswords(const std::string& text);

// Overwrites the values of --password, --proxy-password and --socks-password
// (as "--opt VALUE" or "--opt=VALUE") in argv with '*', so /proc/PID/cmdline no
// longer shows them. "-" (read from the terminal) is left alone.
void ScrubPasswordArgs(int argc, char** argv);

// Where a password comes from when --password and friends are absent or "-".
struct PasswordSources {
  std::function<const char*(const char*)> getenv;             // the environment
  std::function<std::string(const std::string&)> readSecret;  // prompt -> line typed, not echoed
};

// Fills o's passwords: "-" reads from the terminal, --password-file FILE its
// first line, and an empty one the TACHYLOAD_PASSWORD, TACHYLOAD_PROXY_PASSWORD
// or TACHYLOAD_SOCKS_PASSWORD variable. Raises ECliUsage for a file that cannot
// be read and for "-" without a terminal.
void ResolvePasswords(CliOptions& o, const PasswordSources& sources);

// The process's own sources: getenv, and /dev/tty with echo turned off.
PasswordSources ProcessPasswordSources();

}  // namespace app
