/*
 * Checks the exact text that save writes for spaces.json and which folder names valid_space_dir
 * accepts. The written form must match byte for byte, including the indentation, the member order
 * id, dir, added, and the missing final line break. Each rejected name breaks one rule: case,
 * length, a trailing or doubled separator, a non-hex digit, a relative prefix or a backslash.
 */
#include "core/spaces/spaces_file.h"

#include <gtest/gtest.h>

namespace {

TEST(SpacesFile, WritesTheIndentedFormWithoutFinalLineBreak) {
  spaces::SpacesFile f;
  f.spaces.push_back({"S1", "spaces/0123456789abcdef", 1767225600000});
  EXPECT_EQ(f.serialize_indented(),
            "{\n  \"v\": 1,\n  \"spaces\": [\n    {\n      \"id\": \"S1\",\n"
            "      \"dir\": \"spaces/0123456789abcdef\",\n      \"added\": 1767225600000\n"
            "    }\n  ]\n}");
  EXPECT_EQ(spaces::SpacesFile{}.serialize_indented(), "{\n  \"v\": 1,\n  \"spaces\": []\n}");
}

TEST(SpacesFile, SpaceFoldersHaveOneOfTwoForms) {
  for (const char* ok : {"core", "spaces/0123456789abcdef", "spaces/0123456789ABCDEF"}) {
    EXPECT_TRUE(spaces::valid_space_dir(ok)) << ok;
  }
  for (const char* bad : {"", "Core", "core/", "../x", "/tmp/x", "spaces", "spaces/",
                          "spaces/0123456789abcde", "spaces/0123456789abcdef0",
                          "spaces/0123456789abcdeg", "spaces/../../../../x", "spaces//12345678",
                          "./spaces/0123456789abcdef", "spaces\\0123456789abcdef"}) {
    EXPECT_FALSE(spaces::valid_space_dir(bad)) << bad;
  }
}

}  // namespace
