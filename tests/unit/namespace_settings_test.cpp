// VANTRY_CLASSIC_NAMESPACE as the library reads it at load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/namespace_settings.h"
#include "log/log.h"
#include "support/environment_variables.h"

namespace {
using namespace vantry;

// The sink is a plain function with no state of its own, so the lines gather at file level. Each
// is copied, because the view need not outlive the logging call.
std::vector<std::string> gLines;
void Collect(std::string_view line) { gLines.emplace_back(line); }

TEST(NamespaceSettings, OnlyOneSwitchesTheClassicRulesOnAndOtherValuesAreLogged) {
    struct Case {
        const char* value;  // null: unset
        bool classic;
        bool logged;
    };
    // "10" begins with "1" yet counts as a bad value, so the whole text must match. Unset, empty
    // and "0" mean off and stay silent.
    const Case cases[] = {
        {nullptr, false, false}, {"", false, false}, {"0", false, false},
        {"1", true, false},      {"yes", false, true}, {"10", false, true},
    };
    const log::LogSink previous = log::SetLogSink(Collect);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        gLines.clear();
        if (c.value) test::SetVariable("VANTRY_CLASSIC_NAMESPACE", c.value);
        else test::UnsetVariable("VANTRY_CLASSIC_NAMESPACE");
        EXPECT_EQ(host::NamespaceRulesFromEnvironment().classic, c.classic);
        // Unset straight after the read, so the value reaches neither the next case nor another
        // test.
        test::UnsetVariable("VANTRY_CLASSIC_NAMESPACE");
        bool logged = false;
        for (const std::string& line : gLines)
            logged = logged || line.find("setting VANTRY_CLASSIC_NAMESPACE ignored") != std::string::npos;
        EXPECT_EQ(logged, c.logged);
    }
    log::SetLogSink(previous);
}

}  // namespace
