// The settings lookup: a call's values before the environment, nested scopes, values captured for
// another thread, and other threads untouched.

#include "ScopedEnv.h"

#include "TYNCollections.h"
#include "TYNSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

std::string valueOf(const char* name) {
    const char* value = TYNSetting(name);
    return value != nullptr ? value : "(none)";
}

TEST(Settings, TheCallsValuesComeBeforeTheEnvironmentAndOnlyOnItsThread) {
    plxtest::ScopedEnv stall("PLX_TEST_SETTING_A", "300");
    plxtest::ScopedEnv unset("PLX_TEST_SETTING_B", nullptr);
    TYNUnicodeString two("2"), empty(""), inner("inner");
    TYNHashDico outerOptions;
    outerOptions.Put("PLX_TEST_SETTING_A", &two);
    outerOptions.Put("PLX_TEST_SETTING_B", &empty);
    outerOptions.Put("ignored", nullptr);
    TYNHashDico innerOptions;
    innerOptions.Put("PLX_TEST_SETTING_B", &inner);

    EXPECT_EQ(valueOf("PLX_TEST_SETTING_A"), "300");
    TYNSettingSnapshot captured;
    {
        const TYNSettingsScope outer(&outerOptions);
        EXPECT_EQ(valueOf("PLX_TEST_SETTING_A"), "2");
        EXPECT_EQ(valueOf("PLX_TEST_SETTING_B"), ""); // set but empty is a value
        EXPECT_EQ(TYNCallSetting("ignored"), nullptr);
        {
            const TYNSettingsScope nested(&innerOptions);
            EXPECT_EQ(valueOf("PLX_TEST_SETTING_B"), "inner");
            EXPECT_EQ(valueOf("PLX_TEST_SETTING_A"), "2");
            captured = TYNCaptureSettings();
        }
        EXPECT_EQ(valueOf("PLX_TEST_SETTING_B"), "");
        // Another thread sees the environment, until it installs the captured values.
        std::thread([&captured] {
            EXPECT_EQ(valueOf("PLX_TEST_SETTING_A"), "300");
            const TYNSettingsScope there(captured);
            EXPECT_EQ(valueOf("PLX_TEST_SETTING_A"), "2");
            EXPECT_EQ(valueOf("PLX_TEST_SETTING_B"), "inner");
        }).join();
    }
    EXPECT_EQ(valueOf("PLX_TEST_SETTING_A"), "300");
    EXPECT_EQ(valueOf("PLX_TEST_SETTING_B"), "(none)");
    EXPECT_EQ(TYNCaptureSettings(), nullptr);
    const TYNSettingsScope none(static_cast<const TYNHashDico*>(nullptr));
    EXPECT_EQ(valueOf("PLX_TEST_SETTING_A"), "300");
}

} // namespace
