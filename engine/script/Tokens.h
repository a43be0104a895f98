// Keywords of the effect markup language and their fixed token numbers.
//
// The lexer and the element handlers speak about tags and keyword words only
// through these numbers. They are part of the language's interface and never
// change: the numbers do not follow the alphabet, and a closing tag's number is
// not its opening tag's number plus a constant.
//
// TokenTable is the sorted keyword table the lexer searches; LevelTable maps
// the seven level words to level values.
#pragma once

#include <cstdint>

namespace Sorn_Engine_ns {

enum Token : std::uint32_t {
    // Opening tags.
    OPEN_SORN = 0,
    OPEN_KIV = 1,
    OPEN_VERSION = 2,
    OPEN_RANDOM = 3,
    OPEN_EXPERIENCE = 4,
    OPEN_LEVEL = 5,
    OPEN_EXCLUSIVE = 6,
    OPEN_FRAGMENT = 7,
    OPEN_NAME = 8,
    OPEN_OBJECT = 9,
    OPEN_STATE = 10,
    OPEN_LOCATION = 11,
    OPEN_HEIGHT = 12,
    OPEN_WHEN = 13,
    OPEN_START_TIME = 14,
    OPEN_END_TIME = 15,
    OPEN_DURATION = 16,
    OPEN_REPEAT = 17,
    OPEN_COUNT = 18,
    OPEN_GAP = 19,
    OPEN_AT_GAP = 20,
    OPEN_UNTIL = 21,
    OPEN_AT_END = 22,
    OPEN_IMPORTANCE = 23,
    OPEN_EVENT = 24,
    OPEN_DEVICE = 25,
    OPEN_DESCRIPTION = 26,
    OPEN_VENDOR = 27,
    OPEN_DEVICE_ID = 28,
    OPEN_DEVICE_COMMAND_VERSION = 29,
    OPEN_CAPABILITY = 30,
    OPEN_QUALITY = 31,
    OPEN_MEDIA = 32,
    OPEN_ASSET = 33,
    OPEN_TYPE = 34,
    OPEN_VALUE = 35,
    OPEN_SHAREABLE = 36,
    OPEN_EFFECT = 37,
    OPEN_PARAMETER = 38,
    OPEN_RETRACT = 39,
    OPEN_COMMENT = 40,

    // Closing tags.
    CLOSE_SORN = 41,
    CLOSE_KIV = 42,
    CLOSE_VERSION = 43,
    CLOSE_RANDOM = 44,
    CLOSE_EXPERIENCE = 45,
    CLOSE_EXCLUSIVE = 46,
    CLOSE_LEVEL = 47,
    CLOSE_MEDIA = 48,
    CLOSE_DEVICE = 49,
    CLOSE_DESCRIPTION = 50,
    CLOSE_VENDOR = 51,
    CLOSE_DEVICE_ID = 52,
    CLOSE_DEVICE_COMMAND_VERSION = 53,
    CLOSE_FRAGMENT = 54,
    CLOSE_NAME = 55,
    CLOSE_OBJECT = 56,
    CLOSE_STATE = 57,
    CLOSE_LOCATION = 58,
    CLOSE_HEIGHT = 59,
    CLOSE_WHEN = 60,
    CLOSE_START_TIME = 61,
    CLOSE_END_TIME = 62,
    CLOSE_DURATION = 63,
    CLOSE_REPEAT = 64,
    CLOSE_COUNT = 65,
    CLOSE_GAP = 66,
    CLOSE_AT_GAP = 67,
    CLOSE_UNTIL = 68,
    CLOSE_AT_END = 69,
    CLOSE_IMPORTANCE = 70,
    CLOSE_EVENT = 71,
    CLOSE_ASSET = 72,
    CLOSE_TYPE = 73,
    CLOSE_VALUE = 74,
    CLOSE_SHAREABLE = 75,
    CLOSE_EFFECT = 76,
    CLOSE_PARAMETER = 77,
    CLOSE_CAPABILITY = 78,
    CLOSE_QUALITY = 79,
    CLOSE_RETRACT = 80,
    CLOSE_COMMENT = 81,

    // Keyword words.
    WORD_AFTER = 82,
    WORD_AND = 83,
    WORD_ANY_HEIGHT = 84,
    WORD_ANYWHERE = 85,
    WORD_BACKGROUND = 86,
    WORD_BEFORE = 87,
    WORD_EVERY_HEIGHT = 88,
    WORD_EVERYWHERE = 89,
    WORD_FOREVER = 90,
    WORD_HIGH = 91,
    WORD_IN = 92,
    WORD_LOW = 93,
    WORD_MAX = 94,
    WORD_MEDIUM = 95,
    WORD_MIN = 96,
    WORD_NO = 97,
    WORD_NORMAL = 98,
    WORD_NORMAL_RANDOM = 99,
    WORD_NOT = 100,
    WORD_NOW = 101,
    WORD_OR = 102,
    WORD_RANDOM = 103,
    WORD_SYSTEM_HIGH = 104,
    WORD_SYSTEM_LOW = 105,
    WORD_THEN = 106,
    WORD_UNTIL = 107,
    WORD_URGENT = 108,
    WORD_VERY_HIGH = 109,
    WORD_VERY_LOW = 110,
    WORD_WHEN = 111,
    WORD_XOR = 112,
    WORD_YES = 113,
};

inline constexpr std::uint32_t kTokenCount = 114;
inline constexpr std::uint32_t kOpenTagCount = 41;
inline constexpr std::uint32_t kCloseTagCount = 41;
inline constexpr std::uint32_t kWordCount = 32;

// One keyword and its token number.
struct TokenEntry {
    const char* text;
    std::uint32_t token;
};

// Where the three ranges of the sorted table start, and the length bounds of
// words and tags (tags counted with their "<", "/" and ">"). A text outside
// the bounds of its range is no keyword and is not searched.
struct KeywordLimits {
    int firstWord = -1;
    int firstOpenTag = -1;
    int shortestWord = 100;
    int longestWord = 0;
    int shortestTag = 100;
    int longestTag = 0;
};

// The keyword table, sorted in byte order of the texts. "</" sorts before
// "<a" and "<" before every letter, so the closing tags come first, then the
// opening tags, then the words. The table and its limits are fixed when the
// program is compiled; Lexer.cpp / Tokens.cpp check the order, the ranges and
// the limits with static assertions.
class TokenTable {
public:
    static constexpr int kClosingBegin = 0;

    // All 114 entries in sorted order.
    static const TokenEntry* Entries() noexcept;
    static const KeywordLimits& Limits() noexcept;

    // Exact, case-sensitive lookups of a NUL-terminated text of `length`
    // characters in one range; -1 when absent (or outside the length bounds).
    static int FindWord(const char* text, int length) noexcept;
    // A tag text including "<" and ">"; a second byte "/" searches the
    // closing tags, anything else the opening tags.
    static int FindTag(const char* text, int length) noexcept;

    // The keyword text of a token number, or null for a number outside 0..113.
    static const char* TextOf(std::uint32_t token) noexcept;
};

// The seven level words and their level values: a level number n in the top
// byte (n x 2^24), from 6 for "min" to 0 for "max"; a smaller number is a
// higher level.
class LevelTable {
public:
    static constexpr std::uint32_t Value(std::uint32_t n) noexcept { return n << 24; }
    // The level value of a level keyword token; any other token gives 0, the
    // value of "max".
    static std::uint32_t Lookup(std::uint32_t token) noexcept;
};

// The level value objects and capabilities take when no level is given.
inline constexpr std::uint32_t kMediumLevel = LevelTable::Value(3);

}  // namespace Sorn_Engine_ns
