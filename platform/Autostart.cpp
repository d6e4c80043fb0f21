/*
 * Writes, checks and removes a desktop autostart entry in the user's XDG autostart folder.
 * EnableAutostart builds the entry text with an escaped Exec value, writes it to a ".tmp" file and
 * renames that over the entry, so the entry is replaced in one step. AutostartEnabled only checks
 * that the file exists.
 */
#include "platform/Autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/Paths.h"

namespace platform {

namespace {

// Uses XDG_CONFIG_HOME when set and non-empty, else HomeDir() + "/.config".
std::string AutostartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string base = (config && *config) ? std::string(config) : HomeDir() + "/.config";
  return base + "/autostart";
}

// write may stop early, so this loops; EINTR retries, and a zero or failed write gives false.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string AutostartFile() { return AutostartFolder() + "/vessa.desktop"; }

bool AutostartEnabled() { return access(AutostartFile().c_str(), F_OK) == 0; }

// Example: program a"b% becomes "a\\"b%%", the backslash doubled once for the quoting and again
// for the desktop-entry string.
std::string AutostartExecValue(const std::string& program) {
  // Inside the quotes of an Exec argument, " ` $ and \ take a backslash; the
  // value as a whole is a desktop-entry string, whose own escaping doubles
  // every backslash again; "%" starts a field code and is written "%%".
  std::string quoted = "\"";
  for (const char c : program) {
    switch (c) {
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted += c; break;
    }
  }
  return quoted + "\"";
}

bool EnableAutostart(const std::string& program) {
  // A line break would end the Exec line and start a new key in the entry.
  if (program.empty() || program.find_first_of("\r\n") != std::string::npos) return false;
  if (!MakeDirs(AutostartFolder())) return false;
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vessa\n"
      "Comment=Ordane Storage Service\n"
      "Exec=" + AutostartExecValue(program) + "\n"
      "Icon=vessa\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  const std::string file = AutostartFile();
  const std::string temporary = file + ".tmp";
  // O_NOFOLLOW refuses to write through a link at the temporary name; on any failure the temporary
  // file is unlinked.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, text);
  const bool closed = close(fd) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), file.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool DisableAutostart() {
  // An entry that is already absent also counts as disabled.
  return unlink(AutostartFile().c_str()) == 0 || errno == ENOENT;
}

}  // namespace platform
