#pragma once
// What the user keeps of a conflict: the conflict copy is this computer's
// version, the file at the original name (the copy's name without its
// conflict suffix) the service's.
//   mine    the copy's content takes the original name; the copy goes
//   theirs  the service's version stays; the copy goes
//   both    both stay; the conflict counts as looked at
#include <string>
#include <string_view>

enum class ConflictChoice { kMine, kTheirs, kBoth };

// "mine", "theirs", "both".
inline const char* ConflictChoiceName(ConflictChoice choice) {
  switch (choice) {
    case ConflictChoice::kMine: return "mine";
    case ConflictChoice::kTheirs: return "theirs";
    case ConflictChoice::kBoth: break;
  }
  return "both";
}

// False for any other word.
inline bool ParseConflictChoice(std::string_view word, ConflictChoice& choice) {
  for (ConflictChoice each : {ConflictChoice::kMine, ConflictChoice::kTheirs, ConflictChoice::kBoth}) {
    if (word == ConflictChoiceName(each)) {
      choice = each;
      return true;
    }
  }
  return false;
}
