// The one loader of the two closed SDKs: every entry point resolved by name
// into its slot, one ownership (the library stays loaded while a table is
// held) and one message format for every way a load fails.
#include <gtest/gtest.h>

#include <string>

#include "device/depth_sdk.hpp"
#include "sensor/usb_sdk.hpp"
#include "support/usb_standin_fixture.hpp"

namespace {

using namespace Kelvora;

// First in this program: once a stand-in was loaded, the process finds it by
// its bare name too.
TEST(SdkLoader, FailuresReadAsOneLineInOneFormat) {
    struct Case {
        const char* name;
        const char* virtual_camera;  // "" switches the stand-ins off
        std::function<bool(std::string*)> load;
        std::string prefix;
        std::string reason;  // expected inside the parentheses, when known
    };
    const Case cases[] = {
        {"depth SDK absent", "", [](std::string* e) { return loadDepthSdk(e) != nullptr; },
         "libsi4c: the depth SDK could not be loaded (", ""},
        {"USB SDK absent", "", [](std::string* e) { return loadUsbSdk(e) != nullptr; },
         "libkelvora_evk_sdk: the USB camera SDK could not be loaded (", ""},
        // The USB stand-in loaded as if it were the depth SDK: the library is
        // there, its first entry point is not.
        {"a library without the functions", "pc",
         [](std::string* e) {
             return DepthSdkLibrary::load(kUsbSdkLibraryName, "depth SDK", e) != nullptr;
         },
         "libkelvora_evk_sdk: the depth SDK could not be loaded (",
         "it has no function SiSDKCreate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::ScopedVirtualCamera virtual_camera(c.virtual_camera);
        std::string why;
        if (c.load(&why)) {
            ADD_FAILURE() << "loaded (is the real SDK installed here?)";
            continue;
        }
        EXPECT_EQ(why.rfind(c.prefix, 0), 0u) << why;
        EXPECT_EQ(why.back(), ')') << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        if (!c.reason.empty()) {
            EXPECT_EQ(why, c.prefix + c.reason + ")");
        }
    }
}

TEST(SdkLoader, BothSdksLoadTheirStandInsWithEveryFunction) {
    Testing::ScopedVirtualCamera virtual_camera("pc");
    std::string why;
    auto depth = loadDepthSdk(&why);
    ASSERT_NE(depth, nullptr) << why;
    auto usb = loadUsbSdk(&why);
    ASSERT_NE(usb, nullptr) << why;
    int unset = 0;
    DepthSdkFunctions d = depth->functions();
    d.bind([&](const char*, auto& slot) { unset += slot == nullptr; });
    UsbSdkFunctions u = usb->functions();
    u.bind([&](const char*, auto& slot) { unset += slot == nullptr; });
    EXPECT_EQ(unset, 0);
}

TEST(SdkLoader, AScriptedTableMustSetEveryEntryPoint) {
    UsbSdkFunctions table;
    table.bind([](const char*, auto& slot) { slot = [](auto...) { return 0; }; });
    EXPECT_NE(UsbSdk::fromTable(table), nullptr);
    table.write_sensor_reg = nullptr;
    EXPECT_EQ(UsbSdk::fromTable(table), nullptr);
}

}  // namespace
