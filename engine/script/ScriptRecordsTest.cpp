/*
 * Checks the record types in three ways: at compile time which of them can be copied, then the
 * text and equality of version triples and the default values, and last the release of a full
 * tree. The tree test compares the size of the string pool before building and after destroying,
 * so a name that is still held shows up as a difference. It depends on its texts not being in the
 * pool beforehand.
 */
#include "engine/script/ScriptRecords.h"

#include "engine/runtime/Singleton.h"
#include "engine/runtime/StringPool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace Sorn_Engine_ns {
namespace {

// Records own raw heap objects through their lists; a copy would delete them
// twice. Every record that owns records must refuse to be copied.
static_assert(!std::is_copy_constructible_v<ExperienceRecord>);
// The OwningRecord base is what makes this false. std::list declares a copy constructor for any
// element type, so the trait would still say yes for a record that only holds lists of unique_ptr,
// and the error would appear only where a copy is made.
static_assert(!std::is_copy_constructible_v<MediaRecord>);
static_assert(!std::is_copy_constructible_v<DeviceRecord>);
static_assert(!std::is_copy_constructible_v<FragmentRecord>);
static_assert(!std::is_copy_constructible_v<ObjectRecord>);
static_assert(!std::is_copy_constructible_v<WhenClause>);
static_assert(!std::is_copy_constructible_v<RepeatRecord>);
static_assert(!std::is_copy_constructible_v<ActionRecord>);
static_assert(!std::is_copy_constructible_v<CapabilityRecord>);
// OwningRecord deletes assignment as well; one record stands here for those derived from it.
static_assert(!std::is_copy_assignable_v<ObjectRecord>);
// Held by value: retractions and the plain leaf records.
static_assert(std::is_copy_constructible_v<RetractRecord> && std::is_move_constructible_v<RetractRecord>);
static_assert(std::is_copy_constructible_v<VersionTriple>);
// Deleting through a base pointer needs the virtual destructor, or the derived members would not
// be destroyed.
static_assert(std::has_virtual_destructor_v<ObjectRecord> && std::has_virtual_destructor_v<VersionTriple>);
// These leaf records are held by pointers to their exact type, so they need no virtual destructor.
static_assert(!std::is_polymorphic_v<LocationRecord> && !std::is_polymorphic_v<AssetEntry>);

TEST(VersionTriple, TextValidityAndEquality) {
    struct Case {
        VersionTriple triple;
        bool valid;
        const char* text;
    };
    // Zero counts as valid, while a negative first or last number does not. The second and the
    // last row hold the same numbers and differ only in the flag, which a default triple leaves
    // false.
    const Case cases[] = {
        {VersionTriple(1, 0, 2), true, "1.0.2"},
        {VersionTriple(0, 0, 0), true, "0.0.0"},
        {VersionTriple(32767, 32767, 32767), true, "32767.32767.32767"},
        {VersionTriple(-1, 0, 0), false, "INVALID: -1.0.0"},
        {VersionTriple(1, 2, -3), false, "INVALID: 1.2.-3"},
        {VersionTriple(), false, "INVALID: 0.0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.triple.valid, c.valid) << c.text;
        EXPECT_EQ(c.triple.ToText(), c.text);
    }
    EXPECT_EQ(VersionTriple(1, 0, 2), VersionTriple(1, 0, 2));
    EXPECT_FALSE(VersionTriple(1, 0, 2) == VersionTriple(1, 0, 3));
    // Same numbers, one not valid: not equal.
    VersionTriple notValid(1, 0, 2);
    // The constructor cannot make an invalid 1.0.2, so the public flag is changed by hand.
    notValid.valid = false;
    EXPECT_FALSE(notValid == VersionTriple(1, 0, 2));
}

TEST(ScriptRecords, DefaultsAreTheDocumentedOnes) {
    const ObjectRecord object;
    EXPECT_TRUE(object.name.Empty());
    EXPECT_FALSE(object.start.IsDefined());
    EXPECT_FALSE(object.end.IsDefined());
    EXPECT_FALSE(object.duration.IsDefined());
    // An undefined time still reads as 0, so IsDefined is what tells "not given" from a time of
    // zero.
    EXPECT_EQ(object.start.Value(), 0u);
    EXPECT_EQ(object.repeat, nullptr);
    EXPECT_EQ(object.atEnd, nullptr);
    // The record takes its default from kMediumLevel; this ties the constant to the table, so
    // changing only one of them fails here.
    EXPECT_EQ(object.importance, LevelTable::Lookup(WORD_MEDIUM));
    EXPECT_TRUE(object.states.empty() && object.locations.empty() && object.when.empty());

    const CapabilityRecord capability;
    EXPECT_EQ(capability.quality, LevelTable::Lookup(WORD_MEDIUM));
    EXPECT_TRUE(capability.type.Empty() && capability.effects.empty() && capability.locations.empty());

    const AssetEntry asset;
    EXPECT_TRUE(asset.shareable);

    const RepeatRecord repeat;
    EXPECT_EQ(repeat.count, 0u);
    EXPECT_TRUE(repeat.gaps.empty() && repeat.until.empty());
    EXPECT_TRUE(repeat.atGap.retracts.empty() && repeat.atGap.eventRefs.empty());

    const TimingRecord timing;
    for (const ScriptTime* t : {&timing.beforeAbsolute, &timing.afterAbsolute, &timing.beforeRelative,
                                &timing.afterRelative})
        EXPECT_FALSE(t->IsDefined());

    const DeviceRecord device;
    EXPECT_FALSE(device.deviceCommandVersion.valid);
    EXPECT_TRUE(device.vendor.Empty() && device.deviceId.Empty());
    // These flags tell a section that said nothing from one that gave the default, since level
    // holds WORD_NORMAL in both cases.
    EXPECT_TRUE(device.exclusiveNotGiven && device.levelNotGiven);

    const RetractRecord retract;
    EXPECT_TRUE(retract.fragments.empty());  // the whole section
    EXPECT_FALSE(EventRefEntry().offset.IsDefined());
}

// Destroying a record destroys everything below it: every interned name it
// held goes back to the pool (and LeakSanitizer sees no lost record).
TEST(ScriptRecords, DeletingAFullTreeReleasesEverything) {
    StringPool& pool = Singleton<StringPool>::Instance();
    NameHandle keep("pool stays alive");
    // keep is interned before this count, so it is part of both readings and only the names below
    // can change the size.
    const std::size_t before = pool.Size();
    {
        auto experience = std::make_unique<ExperienceRecord>();
        experience->name = NameHandle("records-test experience");
        auto fragment = std::make_unique<FragmentRecord>();
        fragment->name = NameHandle("records-test fragment");

        auto object = std::make_unique<ObjectRecord>();
        object->name = NameHandle("records-test object");
        object->states.emplace_back("records-test state");
        auto location = std::make_unique<LocationRecord>();
        location->words.emplace_back("records-test place");
        location->heights.emplace_back("records-test height");
        object->locations.push_back(std::move(location));

        auto when = std::make_unique<WhenClause>();
        auto timing = std::make_unique<TimingRecord>();
        timing->names.emplace_back("records-test event on");
        timing->notNames.emplace_back("records-test event off");
        when->alternatives.push_back(std::move(timing));
        when->states.emplace_back("records-test when state");
        when->locations.push_back(std::make_unique<LocationRecord>());
        object->when.push_back(std::move(when));

        object->repeat = std::make_unique<RepeatRecord>();
        object->repeat->count = 3;
        object->repeat->gaps.push_back(ScriptTime(500, ScriptTime::kRelative));
        object->repeat->until.push_back(std::make_unique<TimingRecord>());
        RetractRecord gapRetract;
        gapRetract.kind = OPEN_EXPERIENCE;
        gapRetract.name = NameHandle("records-test gap retract");
        gapRetract.fragments.emplace_back("records-test gap fragment");
        // Pushed as a copy, which RetractRecord allows; the local and the copy both hold the
        // names, and both are gone at the end of the block.
        object->repeat->atGap.retracts.push_back(gapRetract);

        object->atEnd = std::make_unique<ActionRecord>();
        auto ref = std::make_unique<EventRefEntry>();
        ref->name = NameHandle("records-test end event");
        object->atEnd->eventRefs.push_back(std::move(ref));

        fragment->objects.push_back(std::move(object));
        auto eventRef = std::make_unique<EventRefEntry>();
        eventRef->name = NameHandle("records-test fragment event");
        fragment->eventRefs.push_back(std::move(eventRef));
        experience->fragments.push_back(std::move(fragment));

        // The device and media trees stay with their local pointers while the experience moves
        // through lists, so both kinds of owner are tested.
        auto device = std::make_unique<DeviceRecord>();
        auto deviceFragment = std::make_unique<FragmentRecord>();
        auto capability = std::make_unique<CapabilityRecord>();
        capability->name = NameHandle("records-test capability");
        capability->effects.emplace_back("records-test effect name");
        capability->locations.push_back(std::make_unique<LocationRecord>());
        deviceFragment->capabilities.push_back(std::move(capability));
        device->fragments.push_back(std::move(deviceFragment));
        device->vendor = NameHandle("Records Test Vendor");

        auto media = std::make_unique<MediaRecord>();
        auto mediaFragment = std::make_unique<FragmentRecord>();
        auto asset = std::make_unique<AssetEntry>();
        asset->values.emplace_back(" Records Test.wav");
        mediaFragment->assets.push_back(std::move(asset));
        auto effect = std::make_unique<EffectEntry>();
        effect->parameters.emplace_back("records-test parameter");
        mediaFragment->effects.push_back(std::move(effect));
        media->fragments.push_back(std::move(mediaFragment));

        // The trees above hold 18 different texts, and the check asks for at least 16 more than
        // before. It shows that the names really were interned, without which the last comparison
        // would prove nothing.
        EXPECT_GT(pool.Size(), before + 15);
        // Records move between owners by splicing, never by copying.
        ExperienceList experiences;
        experiences.push_back(std::move(experience));
        ExperienceList taken;
        // Splicing relinks the list node, so the unique_ptr inside it is neither copied nor moved
        // and the source list is left empty.
        taken.splice(taken.end(), experiences);
        EXPECT_TRUE(experiences.empty());
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken.front()->fragments.front()->objects.front()->repeat->count, 3u);
    }
    // taken, device and media ended with the block, so a larger size here means that some name is
    // still held.
    EXPECT_EQ(pool.Size(), before);
}

}  // namespace
}  // namespace Sorn_Engine_ns
