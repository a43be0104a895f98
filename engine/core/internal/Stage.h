// A per-tick stage: a C string passes on unchanged, anything else becomes the
// stage's own text, thrown as a C string.
#pragma once

namespace Sorn_Engine_ns {

template <class F>
auto Stage(const char* text, F f) {
    try {
        return f();
    } catch (const char*) {
        throw;
    } catch (...) {
        throw text;
    }
}

}  // namespace Sorn_Engine_ns
