// Scenarios from scripts: what a device receives as applications and devices
// come and go, on the fake clock.
#include "engine/core/testing/CommandDecoder.h"
#include "engine/core/testing/Harness.h"

#include <gtest/gtest.h>

namespace Sorn_Engine_ns {
namespace {

const char* kLamp = R"(<sorn><device><name>lamp</name><fragment><name>lights</name>
  <capability><name>colour</name><type>light</type><effect>strobe</effect><location>n</location></capability>
</fragment></device></sorn>)";

const char* kRedLight = R"(<sorn>
<experience><name>room</name><fragment><name>main</name>
  <object><name>glow</name><state>red</state><location>n</location><start_time>now</start_time><duration>forever</duration></object>
</fragment></experience>
<media><name>looks</name><fragment><name>colours</name>
  <asset><name>redlamp</name><state>red</state><type>light</type><value>RGB 255 0 0</value></asset>
</fragment></media></sorn>)";

std::vector<std::string> Lines(FakeDevice& d) {
    std::vector<std::string> out;
    for (const auto& m : d.TakeSent()) out.push_back(DecodeLine(m));
    return out;
}

TEST(Scenario, LightSwitchesOnAtTheDeviceThatCoversIt) {
    Harness h;
    h.App("app");
    h.Device("lamp");
    ASSERT_EQ(h.Script("lamp", kLamp), "");
    h.RoundAt(h.Now() + 10);
    EXPECT_EQ(Lines(h.DeviceOf("lamp")), std::vector<std::string>{"off; target device=\"lamp\" capability=\"colour\""});
    ASSERT_EQ(h.Script("app", kRedLight), "");
    h.RoundAt(h.Now() + 10);
    EXPECT_EQ(Lines(h.DeviceOf("lamp")),
              std::vector<std::string>{"on; target device=\"lamp\" capability=\"colour\"; timing object=1 elapsed=10; "
                                       "asset object=1 age=0 values=[\"RGB 255 0 0\"]"});
    h.RoundAt(h.Now() + 10);
    EXPECT_TRUE(Lines(h.DeviceOf("lamp")).empty());
}

}  // namespace
}  // namespace Sorn_Engine_ns
