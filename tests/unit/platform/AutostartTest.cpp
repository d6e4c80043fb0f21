/*
 * Checks the autostart desktop entry under XDG_CONFIG_HOME through the platform functions.
 * Enabling it writes the entry and creates the missing folder. The Exec value is quoted and
 * escaped. Disabling removes the entry and succeeds again when nothing is left, and a program path
 * with a line break is refused.
 */
#include "platform/Autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/support/TempDir.h"

TEST(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  // XDG_CONFIG_HOME must be set before this test runs, since getenv's result goes straight into a
  // std::string.
  const std::string file = std::string(getenv("XDG_CONFIG_HOME")) + "/autostart/vessa.desktop";
  EXPECT_EQ(platform::AutostartFile(), file);
  // Removing the whole autostart folder makes EnableAutostart create it as well as the file.
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
  EXPECT_FALSE(platform::AutostartEnabled());

  ASSERT_TRUE(platform::EnableAutostart("/opt/vessa/bin/vessa"));  // makes the missing folder
  EXPECT_TRUE(platform::AutostartEnabled());
  const std::string text = ReadFile(file);
  // rfind from position 0 only matches at the start, so the file must begin with the group header.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/vessa/bin/vessa\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=vessa\n"), std::string::npos) << text;

  ASSERT_TRUE(platform::DisableAutostart());
  EXPECT_FALSE(platform::AutostartEnabled());
  EXPECT_TRUE(platform::DisableAutostart());  // nothing left to remove is fine
}

TEST(AutostartTest, ExecValueQuotesAndEscapesThePath) {
  struct Case {
    const char* program;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/vessa", R"("/usr/bin/vessa")"},
      {"/home/a b/vessa", R"("/home/a b/vessa")"},
      {"/x/$HOME`id`\"q\"/vessa", R"("/x/\\$HOME\\`id\\`\\"q\\"/vessa")"},
      {"/x/back\\slash/50%", R"("/x/back\\\\slash/50%%")"},
  };
  // Dollar, backtick and double quote each gain two backslashes, a backslash becomes four, and %
  // is doubled to %%.
  for (const Case& c : cases) EXPECT_EQ(platform::AutostartExecValue(c.program), c.exec) << c.program;
}

TEST(AutostartTest, PathWithLineBreakIsRefused) {
  // Clears any entry an earlier test left, so the check below sees only this call's effect.
  platform::DisableAutostart();
  // A line break would end the Exec line and start another key, so the call must fail and write
  // nothing.
  EXPECT_FALSE(platform::EnableAutostart("/tmp/evil\nExec=/bin/sh"));
  EXPECT_FALSE(platform::AutostartEnabled());
}
