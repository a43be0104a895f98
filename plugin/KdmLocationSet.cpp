/*
 * Normalises location texts and writes numbers at fixed width for the script texts. The
 * kdm_LocationSet constructor splits a text into words, LocationIndex() gives each a group of
 * three bits in mask_, and Join() turns the mask back into words in compass order, once with
 * underscores and once with blanks. The number writers put a fixed count of characters at an
 * address inside an existing text and add no terminator, so values can be replaced in place.
 */
#include "plugin/internal/KdmLibrary.h"

#include <cstring>

namespace Sorn_Plugin {

namespace {

// The position fixes both the bits in the mask and the order of the joined text: entry i owns bits
// 3i to 3i+2.
constexpr const char* kCompass[9] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW", "C"};
constexpr std::size_t kMaxWord = 1023;

bool IsSeparator(unsigned char c) { return c <= 32 || c >= 128; }

void Join(const std::uint32_t mask, char separator, char (&out)[128]) {
    std::size_t n = 0;
    if (mask & (1u << 27)) {
        std::memcpy(out, "Everywhere", 11);
        return;
    }
    for (unsigned i = 0; i < 9; ++i) {
        if (!(mask & (7u << (3 * i)))) continue;
        if (n) out[n++] = separator;
        const std::size_t len = std::strlen(kCompass[i]);
        std::memcpy(out + n, kCompass[i], len);
        n += len;
    }
    out[n] = '\0';
}

}  // namespace

unsigned LocationIndex(const char* word, std::size_t length) {
    if (length == 10 && std::memcmp(word, "Everywhere", 10) == 0) return kdm_LocationSet::kEverywhere;
    for (unsigned i = 0; i < 9; ++i) {
        if (std::strlen(kCompass[i]) == length && std::memcmp(word, kCompass[i], length) == 0) return i;
    }
    return 10;
}

// SE N N sets bits 9 to 11 and 0 to 2, which reads back as N_SE: order and repeats are lost.
kdm_LocationSet::kdm_LocationSet(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*p) {
        while (*p && IsSeparator(*p)) ++p;
        const unsigned char* start = p;
        while (*p && !IsSeparator(*p)) ++p;
        std::size_t length = static_cast<std::size_t>(p - start);
        // Trailing separators leave an empty last word.
        if (length == 0) continue;
        if (length > kMaxWord) length = kMaxWord;
        // Unsigned: an unknown word (index 10) sets bits 30 and 31 and its
        // third bit falls off the top.
        mask_ |= 7u << (3 * LocationIndex(reinterpret_cast<const char*>(start), length));
    }
    Join(mask_, '_', underscore_);
    Join(mask_, ' ', space_);
}

int kdm_LocationSet::CopyUnderscoreText(std::uint32_t capacity, char* buffer, std::uint32_t* length) const {
    const std::size_t n = std::strlen(underscore_);
    if (!buffer || n + 1 > capacity) return 1;
    std::memcpy(buffer, underscore_, n + 1);
    if (length) *length = static_cast<std::uint32_t>(n + 1);
    return 0;
}

// ---- numbers

namespace {

void Digits(char* at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Whole seconds (at most `maxWhole`) and hundredths of a non-negative time;
// NaN and negative times are 0, times past the maximum the maximum.
void SplitSeconds(float seconds, float limit, unsigned maxWhole, unsigned& whole, unsigned& hundredths) {
    whole = hundredths = 0;
    if (!(seconds > 0.0f)) return;
    // Checked before the conversion, which is undefined for a float too large for unsigned.
    if (seconds >= limit) {
        whole = maxWhole;
        hundredths = 99;
        return;
    }
    whole = static_cast<unsigned>(seconds);
    hundredths = static_cast<unsigned>((seconds - static_cast<float>(whole)) * 100.0f) % 100;
}

}  // namespace

void WriteThreeDigits(char* at, float value) {
    if (!(value > 0.0f)) value = 0.0f;  // NaN too
    if (value > 1.0f) value = 1.0f;
    // Cuts off rather than rounds: 0.256 becomes 025.
    Digits(at, static_cast<unsigned>(value * 100.0f), 3);
}

void WriteFadeTime(char* at, float seconds) {
    unsigned whole, hundredths;
    // 360000 seconds are 100 hours, more than two digits hold, so longer fades stay at
    // +99:59:59.99. Within the limit, 3661.5 gives +01:01:01.50.
    SplitSeconds(seconds, 360000.0f, 359999, whole, hundredths);
    at[0] = '+';
    Digits(at + 1, whole / 3600, 2);
    at[3] = ':';
    Digits(at + 4, whole / 60 % 60, 2);
    at[6] = ':';
    Digits(at + 7, whole % 60, 2);
    at[9] = '.';
    Digits(at + 10, hundredths, 2);
}

void WritePeriod(char* at, float seconds) {
    unsigned whole, hundredths;
    SplitSeconds(seconds, 100.0f, 99, whole, hundredths);
    Digits(at, whole, 2);
    at[2] = '.';
    Digits(at + 3, hundredths, 2);
}

}  // namespace Sorn_Plugin
