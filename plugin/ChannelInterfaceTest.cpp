// The generic channel: modes, prefix, child links per mode, the mode list in
// the host's combo box, and the saved mode.
#include "plugin/CommandChannelInterface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Mode "Two" has two float children, "Vec" a vector, "Far" one at index 70.
class TestChannel : public CommandChannelInterface {
public:
    // Counts the runs of CCI_CreateChildLinks, so a test can tell children that were made again
    // from children left alone.
    int linksMade = 0;
    // A copy of the record as each link call left it. It grows across mode changes, so tests
    // either clear it first or look at back().
    std::vector<ChildCreation> records;

    using CommandChannelInterface::CCI_CreateChildLink;

protected:
    // Picks the children by the current mode's name; with no mode, or one not named here, it makes
    // none. The index is local and starts at 0 on every run, so numbering never carries over from
    // the previous mode.
    void CCI_CreateChildLinks() override {
        ++linksMade;
        // Starts the count afresh for each run: going from "Two" to "Vec" must leave a count of 1,
        // not 3.
        SetChildCreationCount(0);
        ChildCreation record{};
        unsigned index = 0;
        if (IsCurrMode("Two")) {
            CCI_CreateFloatChildLink(index, &record, "A", 1, 1, 0);
            records.push_back(record);
            // The flag is deliberately wider than a byte: 0x1FF is expected back as 0xFF in the
            // record, so just the low eight bits are kept.
            CCI_CreateFloatChildLink(index, &record, "B", 1, 0x1FF, 0);
            records.push_back(record);
        } else if (IsCurrMode("Vec")) {
            CCI_CreateVectorChildLink(index, &record, "V", 0, 1, 1);
            records.push_back(record);
        } else if (IsCurrMode("Far")) {
            index = 70;
            CCI_CreateFloatChildLink(index, &record, "F", 1, 1, 0);
            records.push_back(record);
        }
    }
};

TEST(ChannelInterface, ConstructionDefaults) {
    TestChannel c;
    EXPECT_STREQ(c.GetPrefix(), "NO_PREFIX_");
    EXPECT_STREQ(c.GetCurrModeName(), "");
    EXPECT_EQ(c.CCI_GetModes(), 0u);
    EXPECT_FLOAT_EQ(c.GetFloat(), 0.0f);
    EXPECT_EQ(c.GetChildCreationCount(), 0u);
}

TEST(ChannelInterface, PrefixAndModeTextsAreCheckedForLength) {
    // 127 characters is the longest text accepted as it is, and 128 the shortest one refused.
    const std::string p127(127, 'p'), p128(128, 'p');
    struct {
        const char* prefix;
        std::string expected;
    } prefixes[] = {{"", "ZERO_LENGTH_PREFIX_"}, {p127.c_str(), p127}, {p128.c_str(), "TOO_LONG_PREFIX_"},
                    {"SORN_", "SORN_"}};
    TestChannel c;
    for (const auto& p : prefixes) {
        // An empty or overlong prefix still returns 0, because a fixed text takes its place; a
        // null pointer is what gives 1.
        EXPECT_EQ(c.CCI_SetPrefix(p.prefix), 0);
        EXPECT_EQ(c.GetPrefix(), p.expected);
    }
    EXPECT_EQ(c.CCI_SetPrefix(nullptr), 1);

    struct {
        const char* name;
        const char* desc;
        std::string name_out, desc_out;
    } modes[] = {{"placeholder", "x", "placeholder", "x"},
                 {"", "", "MODE_NAME_UNDEFINED", "MODE_DESC_UNDEFINED"},
                 {p127.c_str(), p127.c_str(), p127, p127},
                 {p128.c_str(), p128.c_str(), "MODE_NAME_TOO_LONG", "MODE_DESC_TOO_LONG"},
                 {"placeholder", "again", "placeholder", "again"}};  // a name may come twice
    // The loop index doubles as the mode number, since modes are numbered from 0 in the order they
    // are added.
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        EXPECT_EQ(c.CCI_AddMode(modes[i].name, modes[i].desc), 0);
        EXPECT_EQ(c.GetModeName(static_cast<unsigned>(i)), modes[i].name_out);
        EXPECT_EQ(c.GetModeDesc(static_cast<unsigned>(i)), modes[i].desc_out);
    }
    EXPECT_EQ(c.CCI_AddMode(nullptr, "d"), 1);
    EXPECT_EQ(c.CCI_AddMode("n", nullptr), 1);
    // Five modes were added and the first is not counted, hence 4. The two null calls above added
    // nothing.
    EXPECT_EQ(c.CCI_GetModes(), 4u);
    EXPECT_STREQ(c.GetModeName(5), "");  // past the last mode
    EXPECT_STREQ(c.GetModeDesc(500), "");
}

// Gives each test a channel with "zero" as mode 0, then "Two" as 1, "Vec" as 2 and "Far" as 3. The
// order matters: mode 0 can be neither searched for nor listed, so combo box entries sit one below
// their mode numbers.
class ModedChannel : public ::testing::Test {
protected:
    void SetUp() override {
        c.CCI_SetPrefix("PRE_");
        for (const char* m : {"zero", "Two", "Vec", "Far"}) c.CCI_AddMode(m, m);
    }
    TestChannel c;
};

TEST_F(ModedChannel, SettingAModeNamesTheChannelAndMakesItsChildren) {
    EXPECT_EQ(c.CCI_SetMode("zero"), 1);  // the placeholder is not searched
    // The search is case-sensitive: "two" does not find "Two".
    EXPECT_EQ(c.CCI_SetMode("two"), 1);
    EXPECT_EQ(c.CCI_SetMode(nullptr), 1);
    // A nonzero value first, so that the 0.0 read after the mode change is not merely the one a
    // new channel starts with.
    c.SetFloat(3.0f);
    EXPECT_EQ(c.CCI_SetMode("Two"), 0);
    EXPECT_STREQ(c.GetChannelName(), "PRE_Two");
    EXPECT_EQ(c.IsCurrMode("Two"), 1);
    EXPECT_EQ(c.IsCurrMode("two"), 0);
    EXPECT_FLOAT_EQ(c.CCI_GetReturnValue(), 0.0f);
    // ASSERT rather than EXPECT, because the lines below index into the vector.
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_STREQ(c.records[0].kindName, "Value");
    EXPECT_EQ(c.records[0].index, 0);
    EXPECT_EQ(c.records[1].index, 1);
    EXPECT_EQ(c.records[1].flag, 0xFF);
    EXPECT_FALSE(c.records[0].hasExisting);
    ASSERT_NE(Ulv_AsFloat(c.GetChild(1)), nullptr);
    EXPECT_EQ(c.GetChildInfo(1)->name, "B");

    EXPECT_EQ(c.CCI_SetMode("Two"), 2);  // already current: the children stay
    EXPECT_EQ(c.linksMade, 1);

    EXPECT_EQ(c.CCI_SetMode("Vec"), 0);  // unindexed, no advance
    EXPECT_EQ(c.records.back().index, -1);
    EXPECT_NE(Orb_AsVector(c.GetChild(0)), nullptr);
    EXPECT_EQ(c.GetChildCreationCount(), 1u);

    // A child beyond the 64 cached ones has no cache entry to read.
    EXPECT_EQ(c.CCI_SetMode("Far"), 0);
    EXPECT_FALSE(c.records.back().hasExisting);
}

TEST_F(ModedChannel, PrefixAndModeNameAreCutTo127Characters) {
    const std::string longPrefix(120, 'p');
    c.CCI_SetPrefix(longPrefix.c_str());
    c.CCI_SetMode("Two");
    // 120 + 3 = 123 characters, which still fits whole.
    EXPECT_EQ(std::string(c.GetChannelName()), longPrefix + "Two");
    const std::string fullPrefix(127, 'q');
    c.CCI_SetPrefix(fullPrefix.c_str());
    c.CCI_SetMode("Vec");
    // The prefix alone fills all 127 characters, so nothing of "Vec" is left in the name.
    EXPECT_EQ(std::string(c.GetChannelName()), fullPrefix);
}

TEST_F(ModedChannel, TheComboBoxShowsTheModesAndSelectsOne) {
    HWND box = Orb_CreateComboBox();
    c.CCI_SetMode("Vec");
    c.FillModesList(box);
    // "Vec" is mode 2 but entry 1, as the list begins with mode 1.
    EXPECT_EQ(SendMessage(box, CB_GETCURSEL, 0, 0), 1);
    // CB_GETLBTEXT is given no buffer size, so the array must be large enough for the entry and
    // its terminator.
    char text[16] = {};
    SendMessage(box, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(text));
    EXPECT_STREQ(text, "Two");
    EXPECT_EQ(SendMessage(box, CB_GETLBTEXTLEN, 3, 0), CB_ERR);  // three entries, mode 0 left out

    SendMessage(box, CB_SETCURSEL, 2, 0);
    EXPECT_EQ(c.SetNewMode(box), 0);
    EXPECT_STREQ(c.GetCurrModeName(), "Far");
    // The same entry again gives 2, the result CCI_SetMode has for a mode that is already current.
    EXPECT_EQ(c.SetNewMode(box), 2);
    SendMessage(box, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    EXPECT_EQ(c.SetNewMode(box), 1);  // nothing selected
    Orb_DestroyComboBox(box);

    // An entry the host made too long for the plug-in's buffer is no mode.
    HWND other = Orb_CreateComboBox();
    const std::string huge(500, 'x');
    SendMessage(other, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(huge.c_str()));
    SendMessage(other, CB_SETCURSEL, 0, 0);
    EXPECT_EQ(c.SetNewMode(other), 1);
    Orb_DestroyComboBox(other);

    // With just mode 0 present the list stays empty, so even entry 0 is an error.
    TestChannel single;
    single.CCI_AddMode("only", "only");
    HWND empty = Orb_CreateComboBox();
    single.FillModesList(empty);
    EXPECT_EQ(SendMessage(empty, CB_GETLBTEXTLEN, 0, 0), CB_ERR);
    Orb_DestroyComboBox(empty);
}

// Uses EXPECT because ASSERT needs a function returning void; after a failed save the test goes on
// with whatever bytes there are.
std::vector<std::uint8_t> Saved(TestChannel& channel) {
    OrbFileSaver saver;
    EXPECT_TRUE(channel.SaveChannel(saver));
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(saver.Bytes(bytes));
    return bytes;
}

TEST_F(ModedChannel, TheModeIsSavedAndLoadedAndTheChildrenMadeAgain) {
    c.CCI_SetMode("Two");
    // A value a new child would not have, so finding it after the load shows that the child itself
    // was kept.
    Ulv_AsFloat(c.GetChild(0))->SetFloat(0.75f);
    const auto bytes = Saved(c);

    // Loading into the same channel keeps its existing children.
    OrbFileLoader loader;
    ASSERT_TRUE(loader.Open(bytes));
    // Drops the records from CCI_SetMode, leaving those the load makes.
    c.records.clear();
    ASSERT_TRUE(c.LoadChannel(loader, nullptr));
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_TRUE(c.records[0].hasExisting);
    EXPECT_FLOAT_EQ(Ulv_AsFloat(c.GetChild(0))->GetFloat(), 0.75f);

    // Into a fresh channel: the mode comes back, the children are new.
    TestChannel fresh;
    for (const char* m : {"zero", "Two", "Vec", "Far"}) fresh.CCI_AddMode(m, m);
    ASSERT_TRUE(loader.Open(bytes));
    ASSERT_TRUE(fresh.LoadChannel(loader, nullptr));
    EXPECT_STREQ(fresh.GetCurrModeName(), "Two");
    EXPECT_EQ(fresh.linksMade, 1);
    EXPECT_NE(Ulv_AsFloat(fresh.GetChild(1)), nullptr);
}

TEST_F(ModedChannel, AnEmptyModeAMissingTagAndALongBlock) {
    // No mode yet: "MODE" with block size 0.
    const auto empty = Saved(c);
    OrbFileLoader loader;
    ASSERT_TRUE(loader.Open(empty));
    // A plain base channel reads its own part and stops there, which leaves the loader at the
    // "MODE" tag for the checks below.
    Orb_Channel base;
    ASSERT_TRUE(base.LoadChannel(loader, nullptr));
    ASSERT_TRUE(loader.GetInfoIfTag("MODE"));
    EXPECT_EQ(loader.GetTagDataSize(), 0u);

    // No "MODE" block: the mode stays, the children are made all the same.
    c.CCI_SetMode("Vec");
    // A base channel writes no "MODE" block, which makes its file the one needed here.
    Orb_Channel plain;
    OrbFileSaver saver;
    ASSERT_TRUE(plain.SaveChannel(saver));
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(saver.Bytes(bytes));
    ASSERT_TRUE(loader.Open(bytes));
    ASSERT_TRUE(c.LoadChannel(loader, nullptr));
    EXPECT_STREQ(c.GetCurrModeName(), "Vec");
    // One run from CCI_SetMode and one from the load.
    EXPECT_EQ(c.linksMade, 2);

    // A block longer than the field is cut to 127 characters.
    OrbFileSaver longSaver;
    ASSERT_TRUE(plain.SaveChannel(longSaver));
    const std::string longMode(300, 'm');
    ASSERT_TRUE(longSaver.SaveTag("MODE") && longSaver.SaveBlockSize(300) && longSaver.SaveDataToFile(longMode.data(), 300));
    ASSERT_TRUE(longSaver.Bytes(bytes));
    ASSERT_TRUE(loader.Open(bytes));
    ASSERT_TRUE(c.LoadChannel(loader, nullptr));
    // The loaded name matches none of the registered modes and still becomes the current one:
    // loading does not look it up.
    EXPECT_EQ(std::string(c.GetCurrModeName()), std::string(127, 'm'));

    // Without the base block the load fails and nothing changes.
    ASSERT_TRUE(loader.Open(std::vector<std::uint8_t>{'O', 'R', 'B', 'F', 1, 0, 0, 0}));
    EXPECT_FALSE(c.LoadChannel(loader, nullptr));
    // CCI_SetMode and the two successful loads make three; the failed load adds none.
    EXPECT_EQ(c.linksMade, 3);
}

TEST_F(ModedChannel, ACopyTakesTheModesButNotTheChildCache) {
    c.CCI_SetMode("Two");
    const auto bytes = Saved(c);
    OrbFileLoader loader;
    ASSERT_TRUE(loader.Open(bytes));
    // Without a filled cache in the source, the hasExisting checks on the copies would prove
    // nothing.
    ASSERT_TRUE(c.LoadChannel(loader, nullptr));  // fills the cache

    TestChannel copy(c);
    EXPECT_STREQ(copy.GetCurrModeName(), "Two");
    EXPECT_EQ(copy.CCI_GetModes(), 3u);
    ChildCreation record{};
    unsigned index = 0;
    copy.CCI_CreateChildLink(GUID{}, "Value", index, &record, "x", 1, 1, 0);
    EXPECT_FALSE(record.hasExisting);

    TestChannel assigned;
    assigned = c;
    // The call on the copy advanced the index, so it goes back to 0 to ask for the same child.
    index = 0;
    assigned.CCI_CreateChildLink(GUID{}, "Value", index, &record, "x", 1, 1, 0);
    EXPECT_FALSE(record.hasExisting);
    EXPECT_EQ(index, 1u);

    // A null record or kind does nothing.
    copy.CCI_CreateChildLink(GUID{}, nullptr, index, &record, "x", 1, 1, 0);
    copy.CCI_CreateChildLink(GUID{}, "Value", index, nullptr, "x", 1, 1, 0);
    // Still 1 from the call on the assigned channel: neither null call advanced it.
    EXPECT_EQ(index, 1u);
}

TEST(ChannelInterface, DependencyOnTheFloatChannel) {
    TestChannel c;
    c.DoDependencyInit(nullptr);
    EXPECT_EQ(c.DependencyCount(), 1u);
}

}  // namespace
