// The test binaries' main: GoogleTest's own, except that a run split into shards (ctest runs each
// shard as one test, GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX in its environment) does not hand
// the split on to the processes its tests start. A test that runs its own binary again for one
// child case would otherwise find that case assigned to another shard, and the child would run
// nothing.
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class ForgetTheShard final : public testing::EmptyTestEventListener {
  // Called once the run has chosen its tests, before the first one starts.
  void OnTestProgramStart(const testing::UnitTest&) override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ForgetTheShard);
  return RUN_ALL_TESTS();
}
