/*
 * Splits the stored millisecond count into clock fields for text and draws random times between
 * two bounds. NormalRandom builds on Random: it draws a distance from zero, bends it towards zero
 * with a cube and places it on either side of the middle. Both consume the C library's shared
 * rand() sequence, so their results depend on the seed and on every earlier draw.
 */
#include "engine/runtime/ScriptTime.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace Sorn_Engine_ns {

std::string ScriptTime::ToText() const {
    switch (GetKind()) {
    case kUndefined: return "**:**:**.**";
    case kForever: return "Forever";
    default: break;
    }
    std::uint64_t v = Value();
    // 3723040 ms gives 372304 % 100 = 4 hundredths, 3723 % 60 = 3 seconds, 62 % 60 = 2 minutes and
    // 1 hour.
    unsigned hundredths = static_cast<unsigned>((v / 10) % 100);
    unsigned seconds = static_cast<unsigned>((v / 1000) % 60);
    unsigned minutes = static_cast<unsigned>((v / 60000) % 60);
    std::uint64_t hours = v / 3600000;
    char text[48];
    std::snprintf(text, sizeof text, "%s%02" PRIu64 ":%02u:%02u.%02u", IsRelative() ? "+" : "", hours,
                  minutes, seconds, hundredths);
    return text;
}

namespace {

// Bytes 7 down to 1 each take the low byte of one rand(); byte 0 stays 0.
std::uint64_t DrawBits() {
    std::uint64_t r = 0;
    for (int byte = 7; byte >= 1; --byte)
        r |= std::uint64_t(static_cast<unsigned>(std::rand()) & 0xFF) << (8 * byte);
    return r;
}

}  // namespace

ScriptTime ScriptTime::Random(const ScriptTime& first, const ScriptTime& second) {
    if (!first.IsDefined() || !second.IsDefined()) return first;
    // Forever and relative bounds count as agreeing here; only absolute against non-absolute stops
    // the draw.
    if (first.IsAbsolute() != second.IsAbsolute()) return first;
    std::uint64_t a = first.Value(), b = second.Value();
    std::uint64_t lo = a < b ? a : b, hi = a < b ? b : a;
    std::uint64_t span = hi - lo;
    ScriptTime result = first;
    // An empty range has only its lower bound to offer.
    result.SetValue(span == 0 ? lo : lo + DrawBits() % span);
    return result;
}

ScriptTime ScriptTime::NormalRandom(const ScriptTime& first, const ScriptTime& second) {
    std::uint64_t a = first.Value(), b = second.Value();
    std::uint64_t lo = a < b ? a : b, hi = a < b ? b : a;
    std::uint64_t half = (hi - lo) / 2;
    ScriptTime result = first;
    if (half == 0) {
        // Less than 2 ms apart: nothing to spread, the middle is the answer.
        result.SetValue(lo);
        return result;
    }
    // Halving h below 2^31 keeps v * v, and the later product with v, inside 64 bits.
    unsigned shift = 0;
    std::uint64_t h = half;
    while (h >= (std::uint64_t{1} << 31)) {
        h >>= 1;
        ++shift;
    }
    // The bounds' kinds travel along, so when Random refuses the pair it returns zero and the
    // result is the exact middle.
    ScriptTime zero(0, first.GetKind());
    ScriptTime top(h, second.GetKind());
    std::uint64_t v = Random(zero, top).Value();
    // With h = 5000, v = 2500 becomes 625. Since v < h, u stays below h, and after scaling back
    // below half.
    std::uint64_t u = ((v * v) / h) * v / h;
    u <<= shift;
    result.SetValue((std::rand() & 1) ? lo + half + u : lo + half - u);
    return result;
}

}  // namespace Sorn_Engine_ns
