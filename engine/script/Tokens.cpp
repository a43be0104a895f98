/*
 * Holds the sorted keyword table and translates between keyword texts and token numbers. The range
 * starts and length bounds are computed from the table at compile time, and static assertions stop
 * the build when an edit breaks the order, the numbering or the ranges the search depends on. A
 * lookup rejects a text by its length, picks the range for its kind and runs a binary search
 * there. The way back from number to text indexes a second array built from the same table. All of
 * this data is constant, so lookups share no changing state.
 */
#include "engine/script/Tokens.h"

#include <array>
#include <cstring>
#include <string_view>

namespace Sorn_Engine_ns {
namespace {

// Byte order of the texts: closing tags, opening tags, words.
constexpr std::array<TokenEntry, kTokenCount> kEntries{{
    {"</asset>", CLOSE_ASSET},
    {"</at_end>", CLOSE_AT_END},
    {"</at_gap>", CLOSE_AT_GAP},
    {"</capability>", CLOSE_CAPABILITY},
    {"</comment>", CLOSE_COMMENT},
    {"</count>", CLOSE_COUNT},
    {"</description>", CLOSE_DESCRIPTION},
    {"</device>", CLOSE_DEVICE},
    {"</device_command_version>", CLOSE_DEVICE_COMMAND_VERSION},
    {"</device_id>", CLOSE_DEVICE_ID},
    {"</duration>", CLOSE_DURATION},
    {"</effect>", CLOSE_EFFECT},
    {"</end_time>", CLOSE_END_TIME},
    {"</event>", CLOSE_EVENT},
    {"</exclusive>", CLOSE_EXCLUSIVE},
    {"</experience>", CLOSE_EXPERIENCE},
    {"</fragment>", CLOSE_FRAGMENT},
    {"</gap>", CLOSE_GAP},
    {"</height>", CLOSE_HEIGHT},
    {"</importance>", CLOSE_IMPORTANCE},
    {"</kiv>", CLOSE_KIV},
    {"</level>", CLOSE_LEVEL},
    {"</location>", CLOSE_LOCATION},
    {"</media>", CLOSE_MEDIA},
    {"</name>", CLOSE_NAME},
    {"</object>", CLOSE_OBJECT},
    {"</parameter>", CLOSE_PARAMETER},
    {"</quality>", CLOSE_QUALITY},
    {"</random>", CLOSE_RANDOM},
    {"</repeat>", CLOSE_REPEAT},
    {"</retract>", CLOSE_RETRACT},
    {"</shareable>", CLOSE_SHAREABLE},
    {"</sorn>", CLOSE_SORN},
    {"</start_time>", CLOSE_START_TIME},
    {"</state>", CLOSE_STATE},
    {"</type>", CLOSE_TYPE},
    {"</until>", CLOSE_UNTIL},
    {"</value>", CLOSE_VALUE},
    {"</vendor>", CLOSE_VENDOR},
    {"</version>", CLOSE_VERSION},
    {"</when>", CLOSE_WHEN},
    {"<asset>", OPEN_ASSET},
    {"<at_end>", OPEN_AT_END},
    {"<at_gap>", OPEN_AT_GAP},
    {"<capability>", OPEN_CAPABILITY},
    {"<comment>", OPEN_COMMENT},
    {"<count>", OPEN_COUNT},
    {"<description>", OPEN_DESCRIPTION},
    {"<device>", OPEN_DEVICE},
    {"<device_command_version>", OPEN_DEVICE_COMMAND_VERSION},
    {"<device_id>", OPEN_DEVICE_ID},
    {"<duration>", OPEN_DURATION},
    {"<effect>", OPEN_EFFECT},
    {"<end_time>", OPEN_END_TIME},
    {"<event>", OPEN_EVENT},
    {"<exclusive>", OPEN_EXCLUSIVE},
    {"<experience>", OPEN_EXPERIENCE},
    {"<fragment>", OPEN_FRAGMENT},
    {"<gap>", OPEN_GAP},
    {"<height>", OPEN_HEIGHT},
    {"<importance>", OPEN_IMPORTANCE},
    {"<kiv>", OPEN_KIV},
    {"<level>", OPEN_LEVEL},
    {"<location>", OPEN_LOCATION},
    {"<media>", OPEN_MEDIA},
    {"<name>", OPEN_NAME},
    {"<object>", OPEN_OBJECT},
    {"<parameter>", OPEN_PARAMETER},
    {"<quality>", OPEN_QUALITY},
    {"<random>", OPEN_RANDOM},
    {"<repeat>", OPEN_REPEAT},
    {"<retract>", OPEN_RETRACT},
    {"<shareable>", OPEN_SHAREABLE},
    {"<sorn>", OPEN_SORN},
    {"<start_time>", OPEN_START_TIME},
    {"<state>", OPEN_STATE},
    {"<type>", OPEN_TYPE},
    {"<until>", OPEN_UNTIL},
    {"<value>", OPEN_VALUE},
    {"<vendor>", OPEN_VENDOR},
    {"<version>", OPEN_VERSION},
    {"<when>", OPEN_WHEN},
    {"after", WORD_AFTER},
    {"and", WORD_AND},
    {"any_height", WORD_ANY_HEIGHT},
    {"anywhere", WORD_ANYWHERE},
    {"background", WORD_BACKGROUND},
    {"before", WORD_BEFORE},
    {"every_height", WORD_EVERY_HEIGHT},
    {"everywhere", WORD_EVERYWHERE},
    {"forever", WORD_FOREVER},
    {"high", WORD_HIGH},
    {"in", WORD_IN},
    {"low", WORD_LOW},
    {"max", WORD_MAX},
    {"medium", WORD_MEDIUM},
    {"min", WORD_MIN},
    {"no", WORD_NO},
    {"normal", WORD_NORMAL},
    {"normal_random", WORD_NORMAL_RANDOM},
    {"not", WORD_NOT},
    {"now", WORD_NOW},
    {"or", WORD_OR},
    {"random", WORD_RANDOM},
    {"system_high", WORD_SYSTEM_HIGH},
    {"system_low", WORD_SYSTEM_LOW},
    {"then", WORD_THEN},
    {"until", WORD_UNTIL},
    {"urgent", WORD_URGENT},
    {"very_high", WORD_VERY_HIGH},
    {"very_low", WORD_VERY_LOW},
    {"when", WORD_WHEN},
    {"xor", WORD_XOR},
    {"yes", WORD_YES},
}};

// One pass over the table finds where each range starts and how long its texts are. The first byte
// tells words from tags, and the second tells opening from closing tags.
constexpr KeywordLimits ComputeLimits() {
    // The defaults are chosen for this scan: -1 means that no start is found yet, while 100 and 0
    // give way to the first length met.
    KeywordLimits limits;
    for (int i = 0; i < static_cast<int>(kEntries.size()); ++i) {
        const std::string_view text = kEntries[i].text;
        // The length leaves out the terminating NUL and, for tags, includes the angle brackets and
        // slash, as FindTag expects.
        const int length = static_cast<int>(text.size());
        if (text[0] != '<') {
            if (limits.firstWord < 0) limits.firstWord = i;
            if (length < limits.shortestWord) limits.shortestWord = length;
            if (length > limits.longestWord) limits.longestWord = length;
        } else {
            // Closing tags count towards the tag lengths but not towards this index, so it stays
            // -1 until the first tag without a slash.
            if (limits.firstOpenTag < 0 && text[1] != '/') limits.firstOpenTag = i;
            if (length < limits.shortestTag) limits.shortestTag = length;
            if (length > limits.longestTag) limits.longestTag = length;
        }
    }
    return limits;
}

constexpr KeywordLimits kLimits = ComputeLimits();

// The order is strict, so a duplicate text fails too. Note that ">" sorts before "_" and "_"
// before the letters: the device tag comes before device_id, and any_height before anywhere. A
// text that is a prefix of another, such as "normal" of "normal_random", comes first.
constexpr bool SortedInByteOrder() {
    for (std::size_t i = 1; i < kEntries.size(); ++i) {
        // Compare as unsigned bytes, as strcmp does.
        const std::string_view a = kEntries[i - 1].text;
        const std::string_view b = kEntries[i].text;
        if (!(a < b)) return false;
    }
    return true;
}

// The table has kTokenCount entries, so if each number is in range and none occurs twice, every
// number from 0 to 113 must be present.
constexpr bool EveryTokenOnce() {
    std::array<int, kTokenCount> seen{};
    for (const TokenEntry& e : kEntries) {
        // The range test has to come first, because it keeps the index into `seen` valid. The
        // increment yields the old count, which is nonzero at a second occurrence.
        if (e.token >= kTokenCount || seen[e.token]++) return false;
    }
    return true;
}

// Closing tags, opening tags and words each have their own token block, and
// each entry sits in the range of its kind.
constexpr bool RangesHoldTheirKinds() {
    // By position, the closing tags must carry tokens 41 to 81, the opening tags 0 to 40 and the
    // words 82 or more. The first entry, for example, is the closing asset tag with token 72. The
    // upper limit for words is left to EveryTokenOnce.
    for (int i = 0; i < static_cast<int>(kEntries.size()); ++i) {
        const std::string_view text = kEntries[i].text;
        const std::uint32_t token = kEntries[i].token;
        if (i < kLimits.firstOpenTag) {
            if (text.substr(0, 2) != "</" || token < kOpenTagCount || token >= kOpenTagCount + kCloseTagCount)
                return false;
        } else if (i < kLimits.firstWord) {
            if (text[0] != '<' || text[1] == '/' || token >= kOpenTagCount) return false;
        } else if (text[0] == '<' || token < kOpenTagCount + kCloseTagCount) {
            return false;
        }
        if (text[0] == '<' && text.back() != '>') return false;
    }
    return true;
}

// Search relies on this: its comparisons only lead to the right half if the table is in the order
// of strcmp.
static_assert(SortedInByteOrder(), "the keyword table must be in strcmp order");
static_assert(EveryTokenOnce(), "every token number 0..113 appears exactly once");
static_assert(kLimits.firstOpenTag == static_cast<int>(kCloseTagCount));
static_assert(kLimits.firstWord == static_cast<int>(kCloseTagCount + kOpenTagCount));
static_assert(RangesHoldTheirKinds());
// The bounds come from words such as "in" and "or" with 2 characters and "normal_random" with 13.
// Adding a shorter or longer keyword means changing these numbers.
static_assert(kLimits.shortestWord == 2 && kLimits.longestWord == 13);
// The gap and kiv opening tags have 5 characters, the closing device_command_version tag has 25.
static_assert(kLimits.shortestTag == 5 && kLimits.longestTag == 25);

// Texts by token number, for TextOf.
constexpr std::array<const char*, kTokenCount> MakeTexts() {
    std::array<const char*, kTokenCount> texts{};
    // Turns the table around: the entry with token 72 fills slot 72. As every number occurs
    // exactly once, no slot stays null.
    for (const TokenEntry& e : kEntries) texts[e.token] = e.text;
    return texts;
}
constexpr std::array<const char*, kTokenCount> kTexts = MakeTexts();

// Binary search in [lo, hi) for `text`, whose bytes from `skip` on decide.
// The first byte after the common prefix is compared before the full text:
// it separates most candidates at once.
int Search(int lo, int hi, const char* text, std::size_t skip) noexcept {
    // `skip` must not exceed the text's length. The skipped bytes are never compared, so the
    // caller has to choose a range whose entries all share them.
    const unsigned char first = static_cast<unsigned char>(text[skip]);
    while (lo < hi) {
        // For "in" the search starts with the range 82 to 114 and probes 98 "normal", 90
        // "forever", 94 "max" and 92 "in", which gives token 92.
        const int mid = lo + (hi - lo) / 2;
        const char* candidate = kEntries[mid].text;
        int diff = static_cast<int>(first) - static_cast<int>(static_cast<unsigned char>(candidate[skip]));
        // strcmp also compares the terminating NUL, so a mere prefix of a keyword is no match.
        if (diff == 0) diff = std::strcmp(text + skip, candidate + skip);
        if (diff == 0) return static_cast<int>(kEntries[mid].token);
        // `hi` is exclusive, so both branches leave `mid` out and the range shrinks on each pass
        // until it is empty.
        if (diff < 0) hi = mid;
        else lo = mid + 1;
    }
    return -1;
}

}  // namespace

const TokenEntry* TokenTable::Entries() noexcept { return kEntries.data(); }

const KeywordLimits& TokenTable::Limits() noexcept { return kLimits; }

int TokenTable::FindWord(const char* text, int length) noexcept {
    // The length serves only to reject early; the search itself runs to the NUL. An empty text is
    // turned away here.
    if (length < kLimits.shortestWord || length > kLimits.longestWord) return -1;
    return Search(kLimits.firstWord, static_cast<int>(kEntries.size()), text, 0);
}

int TokenTable::FindTag(const char* text, int length) noexcept {
    // At least 5 characters are required, so reading the first bytes below stays inside the text.
    if (length < kLimits.shortestTag || length > kLimits.longestTag) return -1;
    // All closing tags share two leading bytes and all opening tags one, hence the skips of 2 and
    // 1. Byte 0 is not compared, so the caller must pass a text that begins with the angle
    // bracket.
    if (text[1] == '/') return Search(kClosingBegin, kLimits.firstOpenTag, text, 2);
    return Search(kLimits.firstOpenTag, kLimits.firstWord, text, 1);
}

const char* TokenTable::TextOf(std::uint32_t token) noexcept {
    return token < kTokenCount ? kTexts[token] : nullptr;
}

// "low", for example, gives 4 x 2^24 = 67108864. A result of 0 does not show whether the token was
// "max" or no level word, so a caller that needs to know must test the token itself.
std::uint32_t LevelTable::Lookup(std::uint32_t token) noexcept {
    switch (token) {
    case WORD_MIN: return Value(6);
    case WORD_VERY_LOW: return Value(5);
    case WORD_LOW: return Value(4);
    case WORD_MEDIUM: return Value(3);
    case WORD_HIGH: return Value(2);
    case WORD_VERY_HIGH: return Value(1);
    case WORD_MAX: return Value(0);
    default: return 0;
    }
}

}  // namespace Sorn_Engine_ns
