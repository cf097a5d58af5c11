// Every test program keeps the journals of the runs it makes in a state folder of its own,
// removed at its end: no test leaves anything in the state folders of whoever runs the tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch_folder.h"
#include "support/state_home.h"

namespace byterange::testing {
namespace {

class OwnStateHome : public ::testing::Environment {
  public:
    void SetUp() override {
        home = std::make_unique<StateHome>();
        // As an earlier run leaves it (its folder): the tests that count a run's calls and
        // then act before each of them see the same calls in every run.
        const std::string folder = home->journalFolder();
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    }
    void TearDown() override { home.reset(); }

  private:
    std::unique_ptr<StateHome> home;
};

[[maybe_unused]] const ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new OwnStateHome);

} // namespace
} // namespace byterange::testing
