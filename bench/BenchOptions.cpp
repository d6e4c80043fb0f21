/*
 * Parses a bench program's command line against a table of options in two passes. The first pass
 * looks at every argument, value positions included, for --help or -h, so help is printed even
 * when other arguments are wrong. The second pass reads name and value pairs and hands each value
 * to the matching option's take callback.
 */
#include "bench/BenchOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void PrintUsage(std::FILE* to, const char* program, const char* about, const std::vector<BenchOption>& options) {
  std::fprintf(to, "usage: %s [OPTION VALUE]...\n%s\n\n", program, about);
  for (const BenchOption& option : options) {
    const std::string left = std::string(option.name) + " " + option.value;
    std::fprintf(to, "  %-30s %s\n", left.c_str(), option.help);
  }
  std::fprintf(to, "  %-30s %s\n", "--help", "prints this and exits");
}

// Names are matched exactly. When the table holds a name twice, the first entry wins.
const BenchOption* Find(const std::vector<BenchOption>& options, const char* name) {
  for (const BenchOption& option : options) {
    if (std::strcmp(option.name, name) == 0) return &option;
  }
  return nullptr;
}

}  // namespace

void ParseBenchOptions(int argc, char** argv, const char* about, const std::vector<BenchOption>& options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout, argv[0], about, options);
      std::exit(0);
    }
  }
  // Arguments are read in steps of two, so a value is never looked up as a name. For example, with
  // "--reps 5 --sizes", i=3 finds --sizes, but i+1=4 equals argc.
  for (int i = 1; i < argc; i += 2) {
    const BenchOption* option = Find(options, argv[i]);
    if (option == nullptr || i + 1 >= argc) {
      // One message serves both failures. A known option here can only mean its value is missing.
      std::fprintf(stderr, "%s: %s %s\n", argv[0], option ? "no value after" : "unknown option", argv[i]);
      PrintUsage(stderr, argv[0], about, options);
      std::exit(2);
    }
    option->take(argv[i + 1]);
  }
}
