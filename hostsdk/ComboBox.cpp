// The host's combo box. A handle is a number, never a pointer: an unknown or
// destroyed handle is answered with CB_ERR.
#include "hostsdk/Vorlane.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct ComboBox {
    std::vector<std::string> entries;
    LRESULT selection = CB_ERR;
};

std::mutex g_mutex;
std::map<std::uintptr_t, ComboBox> g_boxes;
// Handles run 0x1000, 0x1004 and so on and are not reused, so a destroyed handle cannot reach a
// later box.
std::uintptr_t g_nextHandle = 0x1000;

}  // namespace

HWND Orb_CreateComboBox() {
    std::lock_guard lock(g_mutex);
    const std::uintptr_t handle = g_nextHandle;
    g_nextHandle += 4;
    g_boxes.emplace(handle, ComboBox{});
    return reinterpret_cast<HWND>(handle);
}

void Orb_DestroyComboBox(HWND window) {
    std::lock_guard lock(g_mutex);
    g_boxes.erase(reinterpret_cast<std::uintptr_t>(window));
}

// The lock is held for the whole message, so an index checked against the count stays valid while
// it is used.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(g_mutex);
    auto it = g_boxes.find(reinterpret_cast<std::uintptr_t>(window));
    if (it == g_boxes.end()) return CB_ERR;
    ComboBox& box = it->second;
    // Taken before any insertion, so CB_ADDSTRING can return it as the new entry's index: 0 for
    // the first.
    const auto count = static_cast<LRESULT>(box.entries.size());
    // Signed, so a wParam of -1 turns negative and fails the range checks.
    const auto index = static_cast<LRESULT>(wParam);
    switch (message) {
    case CB_ADDSTRING: {
        const char* text = reinterpret_cast<const char*>(lParam);
        if (!text) return CB_ERR;
        box.entries.emplace_back(text);
        return count;
    }
    case CB_SETCURSEL:
        // A bad index also clears the selection: with two entries, selecting 2 makes CB_GETCURSEL
        // answer CB_ERR.
        if (index < 0 || index >= count) {
            box.selection = CB_ERR;
            return CB_ERR;
        }
        box.selection = index;
        return index;
    case CB_GETCURSEL:
        return box.selection;
    case CB_GETLBTEXTLEN:
        if (index < 0 || index >= count) return CB_ERR;
        return static_cast<LRESULT>(box.entries[static_cast<std::size_t>(index)].size());
    case CB_GETLBTEXT: {
        char* buffer = reinterpret_cast<char*>(lParam);
        if (index < 0 || index >= count || !buffer) return CB_ERR;
        const std::string& text = box.entries[static_cast<std::size_t>(index)];
        // The terminator is copied too, so the buffer must hold the text length plus one: "Fan"
        // writes 4 bytes and returns 3.
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return static_cast<LRESULT>(text.size());
    }
    default:
        return CB_ERR;
    }
}
