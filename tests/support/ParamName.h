#pragma once
// Names of the cases of a parameterised test: a case without one is known by
// its index alone, which says nothing of what it checks.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

// gtest takes only letters, digits and '_' in a case's name: words become one
// name in camel case ("a name of 5000 bytes" is "ANameOf5000Bytes"), a name
// already in camel case stays as it is.
std::string CaseName(std::string_view words);

// The name generator of a table whose rows carry their `name`.
struct ByRowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return CaseName(info.param.name);
  }
};
