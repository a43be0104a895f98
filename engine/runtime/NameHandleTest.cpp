#include "engine/runtime/NameHandle.h"

#include "engine/runtime/ContainerAllocator.h"
#include "engine/runtime/Singleton.h"
#include "engine/runtime/StringPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Sorn_Engine_ns {
namespace {

StringPool& Pool() { return Singleton<StringPool>::Instance(); }

TEST(NameHandle, EmptyFormsAreEqualAndAddNoEntry) {
    std::size_t entries = Pool().Size();
    NameHandle byDefault, fromEmpty(""), fromNull(nullptr), fromNullWithLength(nullptr, 5);
    for (const NameHandle* n : {&byDefault, &fromEmpty, &fromNull, &fromNullWithLength}) {
        EXPECT_EQ(*n, byDefault);
        EXPECT_TRUE(n->Empty());
        EXPECT_STREQ(n->Text(), "");
        EXPECT_EQ(n->Length(), 0u);
    }
    EXPECT_EQ(Pool().Size(), entries);
}

TEST(NameHandle, EqualTextsShareOnePooledCopy) {
    std::string one = "lamp-left", two = "lamp-left";
    {
        NameHandle a(one.c_str()), b(two.c_str());
        EXPECT_EQ(a, b);
        EXPECT_EQ(a.Text(), b.Text());
        EXPECT_NE(a.Text(), one.c_str());
        EXPECT_EQ(Pool().Extra("lamp-left"), 1);
        NameHandle c(a);
        EXPECT_EQ(Pool().Extra("lamp-left"), 2);
        NameHandle d("lamp-right");
        EXPECT_NE(a, d);
        EXPECT_TRUE((a < d) != (d < a));
    }
    // The last holder erased the entry.
    EXPECT_EQ(Pool().Extra("lamp-left"), -1);
}

TEST(NameHandle, LengthTakesAPrefixAndStopsAtANul) {
    struct Case {
        const char* text;
        unsigned length;
        const char* expected;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"abcdef", 0, "abcdef"},
        {"abcdef", 6, "abcdef"},
        {"ab\0cdef", 6, "ab"},  // a NUL inside the length ends the name
        {"a", 100, "a"},        // the length never reads past the NUL
    };
    for (const Case& c : cases) {
        NameHandle n(c.text, c.length);
        EXPECT_STREQ(n.Text(), c.expected) << c.text << "/" << c.length;
        EXPECT_EQ(n.Length(), std::strlen(c.expected));
        EXPECT_EQ(n, NameHandle(c.expected));
    }
}

TEST(NameHandle, AssignmentKeepsCountsRight) {
    NameHandle a("alpha"), b("beta");
    a = a;  // self-assignment leaves the text in place
    EXPECT_STREQ(a.Text(), "alpha");
    EXPECT_EQ(Pool().Extra("alpha"), 0);
    a.Assign(a.Text());  // its own text: unchanged
    EXPECT_EQ(Pool().Extra("alpha"), 0);
    a.Assign(a.Text(), 3);  // a prefix of its own text is a new name
    EXPECT_STREQ(a.Text(), "alp");
    EXPECT_EQ(Pool().Extra("alpha"), -1);
    a = b;
    EXPECT_EQ(a, b);
    EXPECT_EQ(Pool().Extra("beta"), 1);
    NameHandle moved(std::move(a));
    EXPECT_EQ(moved, b);
    EXPECT_TRUE(a.Empty());  // NOLINT: moved-from is the empty name
    EXPECT_EQ(Pool().Extra("beta"), 1);
    a.Assign(nullptr, 0);
    EXPECT_TRUE(a.Empty());
}

TEST(NameHandle, TextInternedAgainAfterItsLastHolderIsANewEntry) {
    const void* first;
    {
        NameHandle n("transient-name");
        first = n.Identity();
        EXPECT_NE(first, nullptr);
    }
    EXPECT_EQ(Pool().Extra("transient-name"), -1);
    NameHandle again("transient-name");
    EXPECT_EQ(Pool().Extra("transient-name"), 0);
}

TEST(StringPool, ReleaseIgnoresAPointerThatIsNotThePooledCopy) {
    NameHandle held("shared-text");
    char lookalike[] = "shared-text";
    Pool().Release(lookalike);  // same text, not the pool's pointer
    EXPECT_EQ(Pool().Extra("shared-text"), 0);
    EXPECT_STREQ(held.Text(), "shared-text");
}

// Many texts that share prefixes or differ only in length, made and dropped in
// shuffled orders: each text keeps one entry, counts stay exact, and dropping
// every holder leaves no entry behind.
TEST(StringPool, ManyTextsKeepOneEntryEachThroughShuffledMakesAndDrops) {
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) texts.push_back("fx_" + std::to_string(i % 30) + "_" + std::to_string(i));
    texts.push_back("fx_");
    texts.push_back("fx_1");
    texts.push_back("fx_1_1");  // also made above: the same entry
    std::mt19937 rng(7);
    const std::size_t before = Pool().Size();
    {
        std::vector<NameHandle> first, second;
        std::vector<std::size_t> order(texts.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t i : order) first.emplace_back(texts[i].c_str());
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<NameHandle> byIndex(texts.size());
        for (std::size_t i : order) byIndex[i] = NameHandle(std::string(texts[i]).c_str());
        EXPECT_EQ(Pool().Size(), before + texts.size() - 1);
        EXPECT_EQ(Pool().Extra("fx_1_1"), 3);
        EXPECT_EQ(Pool().Extra("fx_2_2"), 1);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_STREQ(byIndex[i].Text(), texts[i].c_str());
            second.push_back(byIndex[i]);  // a copy: one more holder
        }
        EXPECT_EQ(Pool().Extra("fx_2_2"), 2);
        std::shuffle(first.begin(), first.end(), rng);
        first.resize(first.size() / 2);
        std::shuffle(second.begin(), second.end(), rng);
    }
    EXPECT_EQ(Pool().Size(), before);
    EXPECT_EQ(Pool().Extra("fx_2_2"), -1);
}

TEST(NameHandle, OrdersByPoolAddressAndEveryHandleHoldsThePool) {
    Pool();  // the pool exists before counting
    std::uint32_t refs = Singleton<StringPool>::UseCount();
    {
        NameHandle z("zulu"), a("alpha"), m("mike"), e;
        EXPECT_EQ(Singleton<StringPool>::UseCount(), refs + 4);
        std::map<NameHandle, int, std::less<NameHandle>,
                 ContainerAllocator<std::pair<const NameHandle, int>>>
            byName{{z, 1}, {a, 2}, {m, 3}, {e, 4}};
        EXPECT_EQ(byName.begin()->first, e);  // the empty name sorts lowest
        const char* previous = nullptr;
        for (const auto& [name, value] : byName) {
            if (previous) {
                EXPECT_TRUE(std::less<const char*>()(previous, name.Text()));
            }
            if (!name.Empty()) previous = name.Text();
        }
    }
    EXPECT_EQ(Singleton<StringPool>::UseCount(), refs);
}

// Equal texts keep giving equal pointers while other threads copy and drop
// handles of the same texts.
TEST(NameHandle, CopyDestroyStormKeepsIdentity) {
    const char* texts[] = {"north", "south", "east", "west", "centre", "every_height"};
    constexpr int kThreads = 6;
    std::vector<NameHandle> anchors(std::begin(texts), std::end(texts));
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<NameHandle> mine;
            for (int i = 0; i < 3000; ++i) {
                const char* text = texts[(i + t) % 6];
                std::string buffer = text;  // a fresh buffer every time
                NameHandle n(buffer.c_str());
                if (n != anchors[(i + t) % 6]) wrong = true;
                mine.push_back(n);
                NameHandle copy = mine[i % mine.size()];
                if (std::strcmp(copy.Text(), mine[i % mine.size()].Text()) != 0) wrong = true;
                if (mine.size() > 40) mine.erase(mine.begin(), mine.begin() + 20);
                // Names that come and go under the storm.
                NameHandle passing(("tmp-" + std::to_string(i % 17)).c_str());
                if (passing.Length() < 5) wrong = true;
                // A copy let go first, then possibly the last holder, while
                // other threads intern the same text.
                NameHandle passingCopy = passing;
                if (passingCopy != passing) wrong = true;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(wrong);
    for (const char* text : texts) EXPECT_EQ(Pool().Extra(text), 0) << text;
    EXPECT_EQ(Pool().Extra("tmp-3"), -1);
}

}  // namespace
}  // namespace Sorn_Engine_ns
