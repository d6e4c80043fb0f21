// The ignore-rule matcher: the rules file is whatever the user folder holds,
// the path whatever a scan or a listing names. Besides not crashing, it
// checks that whatever is inside an ignored folder is ignored too.
//   input: a byte (bit 0: with the default list), the path up to the first
//   line feed, then the rules text
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/FuzzInput.h"
#include "store/IgnoreRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const FuzzInput input = SplitFuzzInput(data, size);
  // A rules file of many long wildcard rules costs seconds a path by design
  // (the bound is polynomial, see the header): past this the fuzzer would
  // report the size, not a fault.
  constexpr std::size_t kMostRulesBytes = 16 * 1024;
  if (input.rest.size() > kMostRulesBytes) return 0;
  const CIgnoreRules rules(input.rest, (input.selector & 1) != 0);
  rules.Ignored(input.head, false);
  if (rules.Ignored(input.head, true) && !rules.Ignored(input.head + "/x", false)) std::abort();
  return 0;
}
