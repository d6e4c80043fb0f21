#include "platform/CodePage.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <atomic>
#include <mutex>

namespace platform {
namespace {

std::mutex codePageMutex;
std::string overridden;  // guarded by codePageMutex
// Whether the code page in force is UTF-8: 1 or 0, -1 until asked again.
// Every journal key asks, a hundred thousand times a pass.
std::atomic<int> isUtf8{-1};

// Reads the environment's LC_CTYPE without touching the process-wide locale.
std::string LocaleCodeSet() {
  std::string codeset = "UTF-8";
  if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    const char* name = nl_langinfo_l(CODESET, loc);
    if (name && *name) codeset = name;
    freelocale(loc);
  }
  if (codeset == "ANSI_X3.4-1968" || strcasecmp(codeset.c_str(), "ASCII") == 0) codeset = "UTF-8";
  return codeset;
}

bool IsUtf8Name(const std::string& name) {
  return strcasecmp(name.c_str(), "UTF-8") == 0 || strcasecmp(name.c_str(), "UTF8") == 0;
}

const std::string& FromLocale() {
  static const std::string fromLocale = LocaleCodeSet();
  return fromLocale;
}

}  // namespace

std::string LocalCodePage() {
  std::lock_guard<std::mutex> lock(codePageMutex);
  return overridden.empty() ? FromLocale() : overridden;
}

bool LocalCodePageIsUtf8() {
  const int known = isUtf8.load(std::memory_order_acquire);
  if (known >= 0) return known == 1;
  std::lock_guard<std::mutex> lock(codePageMutex);
  const int now = IsUtf8Name(overridden.empty() ? FromLocale() : overridden) ? 1 : 0;
  isUtf8.store(now, std::memory_order_release);
  return now == 1;
}

void SetLocalCodePage(const std::string& name) {
  std::lock_guard<std::mutex> lock(codePageMutex);
  overridden = name;
  isUtf8.store(-1, std::memory_order_release);
}

}  // namespace platform
