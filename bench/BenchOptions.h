#pragma once
// The command line of a bench program that is not a Google Benchmark run:
// "--name VALUE" pairs from a table. --help prints what the program measures
// and the table, then exits 0; an unknown option, or one without its value,
// prints the table and exits 2, so that a mistyped option never starts a
// measurement that runs for many minutes.
#include <functional>
#include <string>
#include <vector>

struct BenchOption {
  const char* name;   // "--reps"
  const char* value;  // what follows it, for the help: "N"
  const char* help;   // one line
  std::function<void(const std::string&)> take;
};

void ParseBenchOptions(int argc, char** argv, const char* about, const std::vector<BenchOption>& options);
