// version_test.cpp: the version information of updater.exe, read under Wine the way Explorer reads
// it for the file's properties: the fixed version numbers and the product's strings.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Loads the executable's version resource into one buffer, then queries that buffer for named
// strings and for the fixed binary block, comparing both with the build's version macros. The
// pointers the queries return lie inside the buffer, so it must outlive their use.
constexpr char STRINGS[] = "\\StringFileInfo\\040904E4\\";

// Asks for the size first, then fills a buffer of that size; failure of either call yields an
// empty vector, which the test checks before querying.
std::vector<char> version_block() {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(UPDATER_EXE, &ignored);
  std::vector<char> block(size);
  if (size == 0 || !GetFileVersionInfoA(UPDATER_EXE, 0, size, block.data())) block.clear();
  return block;
}

// A failed lookup returns a marker text instead of stopping, so the comparison fails for that name
// and the loop still checks the rest.
std::string string_value(std::vector<char> &block, const char *name) {
  char *text = nullptr;
  UINT length = 0;
  const std::string path = std::string(STRINGS) + name;
  if (!VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void **>(&text), &length) || text == nullptr)
    return "(missing)";
  return std::string(text);
}

TEST(VersionInformation, NamesTheProductAndItsVersion) {
  std::vector<char> block = version_block();
  ASSERT_FALSE(block.empty()) << UPDATER_EXE << " carries no version information";
  struct Case {
    const char *name;
    std::string expected;
  };
  const Case cases[] = {
      {"ProductName", "Software Updater"}, {"FileDescription", "Software Updater"}, {"FileVersion", UPDATER_VERSION},
      {"ProductVersion", UPDATER_VERSION}, {"OriginalFilename", "updater.exe"},     {"CompanyName", "VELM Electronics"},
  };
  for (const Case &c : cases) EXPECT_EQ(string_value(block, c.name), c.expected) << c.name;

  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Major fills the high 16 bits and minor the low: 1.2 gives 0x00010002.
  EXPECT_EQ(fixed->dwFileVersionMS, (UPDATER_VERSION_MAJOR << 16) | UPDATER_VERSION_MINOR);
  // The low word must be zero: patch 3 gives 0x00030000.
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(UPDATER_VERSION_PATCH << 16));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

}  // namespace
