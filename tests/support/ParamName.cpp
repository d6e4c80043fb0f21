/*
 * Drops each character other than letters, digits and '_' as a word break and uppercases each
 * word's first character.
 */
#include "tests/support/ParamName.h"

#include <cctype>

std::string CaseName(std::string_view words) {
  std::string name;
  bool wordStart = true;
  for (const char c : words) {
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isalnum(byte) && c != '_') {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(byte)) : c;
    wordStart = false;
  }
  return name;
}
