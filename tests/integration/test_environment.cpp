// Every integration test runs with an application-data folder of its own,
// made before its fixture and removed after it: nothing lands in the real
// home, no test reads what another kept there (the identity store, with the
// ports the last server listened on), and TLS is switched off by the marker
// file there, so the tests of the plain protocols talk plain TCP. The TLS
// tests make a folder of their own without the marker.
#include <gtest/gtest.h>

#include <memory>

#include "support/temp_folder.h"

namespace {

class PlainTransportAppData final : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        appData_ = std::make_unique<vantry::test::TempAppData>();
        appData_->WithoutTls().MakeCurrent();
    }
    void OnTestEnd(const ::testing::TestInfo&) override { appData_.reset(); }

private:
    std::unique_ptr<vantry::test::TempAppData> appData_;
};

[[maybe_unused]] const bool gListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PlainTransportAppData);
    return true;
}();

}  // namespace
