// Every integration test runs with an application-data folder of its own:
// nothing lands in the real home, and TLS is switched off by the marker file
// there, so the tests of the plain protocols talk plain TCP. The TLS tests
// make a folder of their own without the marker.
#include <gtest/gtest.h>

#include <memory>

#include "support/temp_folder.h"

namespace {

class PlainTransportEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        appData_ = std::make_unique<vantry::test::TempAppData>();
        appData_->WithoutTls().MakeCurrent();
    }
    void TearDown() override { appData_.reset(); }

private:
    std::unique_ptr<vantry::test::TempAppData> appData_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new PlainTransportEnvironment);

}  // namespace
