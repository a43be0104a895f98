#include "hostsdk/Ulv_FloatChannel.h"
#include "hostsdk/Vorlane.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Passing an existing child also sets the flag that says there is one; without it the record asks
// for a child by type alone.
ChildCreation Record(const GUID& type, int index, const char* name, ChildInfo* existing = nullptr) {
    return ChildCreation{"kind", type, index, 1, name, existing, existing != nullptr};
}

TEST(HostChannel, ChildrenAreMadeByTypeAndReadThroughTheirKind) {
    Orb_Channel channel;
    auto vec = Record(kOrbVectorChannelGuid, 0, "Color");
    auto val = Record(kUlvFloatChannelGuid, 1, "Intensity");
    auto txt = Record(kOrbTextChannelGuid, 2, "Script");
    // No maker is registered for this type. The slot is still made and counted, which is why the
    // count is 4 while child 3 is null.
    auto unknown = Record(GUID{1, 2, 3, {4}}, 3, "Odd");
    channel.SetChildCreateType(&vec, 0);
    channel.SetChildCreateType(&val, 1);
    channel.SetChildCreateType(&txt, 2);
    channel.SetChildCreateType(&unknown, 3);
    EXPECT_EQ(channel.GetChildCreationCount(), 4u);
    EXPECT_NE(Orb_AsVector(channel.GetChild(0)), nullptr);
    EXPECT_NE(Ulv_AsFloat(channel.GetChild(1)), nullptr);
    EXPECT_EQ(Ulv_AsFloat(channel.GetChild(0)), nullptr);  // another kind counts as missing
    ASSERT_NE(Orb_AsText(channel.GetChild(2)), nullptr);
    // A text child that was never given a text answers null, not an empty string.
    EXPECT_EQ(Orb_AsText(channel.GetChild(2))->GetText(), nullptr);
    EXPECT_EQ(channel.GetChild(3), nullptr);
    EXPECT_EQ(channel.GetChildInfo(1)->name, "Intensity");
    EXPECT_EQ(channel.GetChild(4), nullptr);
}

TEST(HostChannel, ACountedOutChildIsKeptUntilReplacedAndAStaleRecordIsOnlyCompared) {
    Orb_Channel channel;
    auto val = Record(kUlvFloatChannelGuid, 0, "Intensity");
    channel.SetChildCreateType(&val, 0);
    Ulv_AsFloat(channel.GetChild(0))->SetFloat(0.5f);
    // Kept to compare addresses: getting the same pointer back later proves that the child was
    // kept and not rebuilt.
    ChildInfo* info = channel.GetChildInfo(0);

    // Lowering the count just hides the child; its slot and its value of 0.5 stay behind.
    channel.SetChildCreationCount(0);
    EXPECT_EQ(channel.GetChild(0), nullptr);
    EXPECT_EQ(channel.GetChildInfo(0), nullptr);
    // The same type at the same place keeps the value.
    channel.SetChildCreateType(&val, 0);
    EXPECT_EQ(channel.GetChildInfo(0), info);
    EXPECT_FLOAT_EQ(Ulv_AsFloat(channel.GetChild(0))->GetFloat(), 0.5f);

    // Another type replaces the child; a record that still names the old one
    // is not trusted.
    channel.SetChildCreationCount(0);
    auto vec = Record(kOrbVectorChannelGuid, 0, "Color");
    channel.SetChildCreateType(&vec, 0);
    // The vector child has taken the slot, so this pointer names a child that no longer exists.
    // The channel may compare the address but must not read through it.
    auto stale = Record(kUlvFloatChannelGuid, 0, "Intensity", info);
    channel.SetChildCreationCount(0);
    channel.SetChildCreateType(&stale, 0);
    ASSERT_NE(Ulv_AsFloat(channel.GetChild(0)), nullptr);
    // 0 and not 0.5 shows a newly made child.
    EXPECT_FLOAT_EQ(Ulv_AsFloat(channel.GetChild(0))->GetFloat(), 0.0f);

    auto far = Record(kUlvFloatChannelGuid, 64, "Too far");
    channel.SetChildCreateType(&far, 64);
    // The record for index 64 is ignored, so the count is still the 1 left by the stale record.
    EXPECT_EQ(channel.GetChildCreationCount(), 1u);
}

TEST(HostFile, BlocksComeBackInOrderAndTheLoaderOnlyTakesTheNextTag) {
    Orb_Channel a;
    a.SetChannelName("first");
    OrbFileSaver saver;
    ASSERT_TRUE(a.SaveChannel(saver));
    ASSERT_TRUE(saver.SaveTag("MODE"));
    ASSERT_TRUE(saver.SaveBlockSize(5));
    // The length must fill the declared block size exactly, or Bytes would refuse the file.
    ASSERT_TRUE(saver.SaveDataToFile("Light", 5));
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(saver.Bytes(bytes));

    OrbFileLoader loader;
    ASSERT_TRUE(loader.Open(bytes));
    EXPECT_FALSE(loader.GetInfoIfTag("MODE"));  // the base block comes first
    Orb_Channel b;
    ASSERT_TRUE(b.LoadChannel(loader, nullptr));
    EXPECT_STREQ(b.GetChannelName(), "first");
    ASSERT_TRUE(loader.GetInfoIfTag("MODE"));
    char text[3] = {};
    EXPECT_EQ(loader.CopyTagDataToPointer(text, 3), 3);  // cut to the capacity
    EXPECT_EQ(std::string(text, 3), "Lig");
    // Copying does not consume the block: after a cut copy of 3 bytes the full size is still
    // reported.
    EXPECT_EQ(loader.GetTagDataSize(), 5u);
    // A match moves the loader on, so the same block is not found twice.
    EXPECT_FALSE(loader.GetInfoIfTag("MODE"));
}

TEST(HostFile, AnIncompleteBlockIsNotSavedAndABrokenFileDoesNotLoad) {
    OrbFileSaver saver;
    ASSERT_TRUE(saver.SaveTag("MODE"));
    ASSERT_TRUE(saver.SaveBlockSize(4));
    ASSERT_TRUE(saver.SaveDataToFile("ab", 2));
    std::vector<std::uint8_t> bytes;
    // 4 bytes were declared and 2 given, so the block is still open.
    EXPECT_FALSE(saver.Bytes(bytes));
    EXPECT_FALSE(saver.SaveDataToFile("abc", 3));  // past the block

    OrbFileSaver good;
    ASSERT_TRUE(good.SaveTag("MODE") && good.SaveBlockSize(4) && good.SaveDataToFile("abcd", 4));
    ASSERT_TRUE(good.Bytes(bytes));
    OrbFileLoader loader;
    // The whole file is 21 bytes: 8 of header, 1 of tag length, 4 of tag, 4 of size and 4 of data.
    // Each shorter length must fail, except 8.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        std::vector<std::uint8_t> shortFile(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        EXPECT_EQ(loader.Open(shortFile), cut == 8) << cut;  // the bare header is an empty file
        EXPECT_FALSE(loader.GetInfoIfTag("MODE")) << cut;
    }
    std::vector<std::uint8_t> huge = bytes;
    // 8 + 1 + 4 = 13 is the low byte of the size, which grows from 4 to 255 with 4 bytes
    // remaining.
    huge[8 + 1 + 4] = 0xFF;  // a size far past the end
    EXPECT_FALSE(loader.Open(huge));
    std::vector<std::uint8_t> badMagic = bytes;
    badMagic[0] = 'X';
    EXPECT_FALSE(loader.Open(badMagic));
    EXPECT_FALSE(loader.ReadFile("/nonexistent/channel.orb"));
}

TEST(HostComboBox, AnswersTheListMessagesAndRefusesUnknownHandles) {
    HWND box = Orb_CreateComboBox();
    EXPECT_EQ(SendMessage(box, CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(SendMessage(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Light")), 0);
    EXPECT_EQ(SendMessage(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Fan")), 1);
    EXPECT_EQ(SendMessage(box, CB_SETCURSEL, 1, 0), 1);
    EXPECT_EQ(SendMessage(box, CB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(SendMessage(box, CB_GETLBTEXTLEN, 1, 0), 3);
    char text[8] = {};
    EXPECT_EQ(SendMessage(box, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(text)), 3);
    EXPECT_STREQ(text, "Fan");
    EXPECT_EQ(SendMessage(box, CB_SETCURSEL, 2, 0), CB_ERR);
    EXPECT_EQ(SendMessage(box, CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(SendMessage(box, CB_GETLBTEXTLEN, 5, 0), CB_ERR);
    Orb_DestroyComboBox(box);
    EXPECT_EQ(SendMessage(box, CB_GETCURSEL, 0, 0), CB_ERR);
    // Handles start at 4096 and go up in steps of 4, so the odd number 12345 is never issued.
    EXPECT_EQ(SendMessage(reinterpret_cast<HWND>(std::uintptr_t{12345}), CB_ADDSTRING, 0,
                          reinterpret_cast<LPARAM>("x")),
              CB_ERR);
}

// At namespace scope so that the lambda below captures nothing and can convert to a plain function
// pointer.
std::uint64_t g_fakeNs = 0;

TEST(HostClock, TheTickSourceIsReplaceable) {
    Orb_TickSource old = Orb_SetTickSource([] { return g_fakeNs; });
    g_fakeNs = 42;
    EXPECT_EQ(Orb_MonotonicNs(), 42u);
    // Without this, later users of the clock in this process would go on reading the fake value.
    Orb_SetTickSource(old);
    EXPECT_GT(Orb_MonotonicNs(), 42u);
}

}  // namespace
