#include "table/paths.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

namespace tavorine::table {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// The names in a directory, hidden ones included.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A step run on the hidden directory fails with a text naming it (twice, as a path
// does in "a: cannot b a/x"): what the caller sees names the directory asked for.
TEST(Paths, StepErrorsNameTheDirectoryAskedFor) {
  struct Case {
    const char* what;
    bool copy;  // copy_table's finish, else build_beside's build
  };
  for (const Case& c : {Case{"build", false}, Case{"finish of a copy", true}}) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    fs::create_directory(dir / "src");
    std::ofstream(dir / "src/file") << "x";
    std::string seen;
    const auto step = [&](const std::string& hidden) -> Status<PathError> {
      seen = hidden;
      return fail(PathError::failed(hidden + ": refused; " + hidden + "/x"));
    };
    const std::string asked = dir / "made";
    const auto got = c.copy ? copy_table(dir / "src", asked, false, step) : build_beside(asked, step);
    ASSERT_FALSE(got);
    EXPECT_NE(seen, asked);
    EXPECT_EQ(got.error().kind(), PathError::Kind::Failed);
    EXPECT_EQ(got.error().message(), asked + ": refused; " + asked + "/x");
    // A failed build leaves nothing; a failed finish places the copy.
    const std::vector<std::string> left = c.copy ? std::vector<std::string>{"made", "src"}
                                                 : std::vector<std::string>{"src"};
    EXPECT_EQ(names_in(dir.path()), left);
  }
}

TEST(Paths, BuildBesidePlacesTheBuildWhole) {
  ScratchDir dir;
  const std::string asked = dir / "made";
  auto built = build_beside(asked, [](const std::string& hidden) -> Status<PathError> {
    std::ofstream(hidden + "/table.dat") << "x";
    return {};
  });
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"made"});
  EXPECT_EQ(names_in(asked), std::vector<std::string>{"table.dat"});
}

TEST(Paths, MissingSourceIsMissing) {
  ScratchDir dir;
  auto copied = copy_table(dir / "none", dir / "c", false);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), PathError::Kind::Missing);
  EXPECT_EQ(copied.error().message(), "Table " + dir / "none" + " does not exist");
  auto deleted = delete_table(dir / "none");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), PathError::Kind::Missing);
}

}  // namespace
}  // namespace tavorine::table
