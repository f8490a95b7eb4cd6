// The temporary folder: made fresh, holds what is written, and is gone with
// its contents at the end of its scope.
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support/process.h"

namespace test_support {
namespace {

TEST(TempDirTest, HoldsWrittenFilesAndIsRemovedWithThem) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_TRUE(std::filesystem::is_empty(kept));
    const std::string bytes("a\0b\r\n", 5);
    write_file(kept / "x.bin", bytes);
    EXPECT_EQ(read_file(kept / "x.bin"), bytes);
    write_file(kept / "x.bin", "shorter");
    EXPECT_EQ(read_file(kept / "x.bin"), "shorter");
    std::filesystem::create_directory(kept / "sub");
    write_file(kept / "sub" / "y", "y");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDirTest, EachIsItsOwn) {
  TempDir a;
  TempDir b;
  EXPECT_NE(a.path(), b.path());
}

}  // namespace
}  // namespace test_support
