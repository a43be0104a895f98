// A node of the engine's debug tree showing one text value. Nodes would be
// published through the registry's debug server; the engine attaches none, so
// they are only kept. The root node is Singleton<DebugNode>.
#pragma once

#include "engine/runtime/NameHandle.h"

#include <string>
#include <string_view>

namespace Sorn_Engine_ns {

class DebugNode {
public:
    // An unnamed node, not registered.
    DebugNode();
    // A node registered under `name`, below `parent` (null: at the top).
    explicit DebugNode(const char* name, DebugNode* parent = nullptr);
    ~DebugNode();
    DebugNode(const DebugNode&) = delete;
    DebugNode& operator=(const DebugNode&) = delete;

    void SetValue(std::string_view text) { value_.assign(text); }
    const std::string& Value() const { return value_; }
    const NameHandle& Name() const { return name_; }
    DebugNode* ParentNode() const { return parent_; }

    // The engine's log call: makes sure the root node exists (unnamed when this
    // creates it) and drops the text, which is shown nowhere.
    static void Log(const char* text);

private:
    void Register();

    NameHandle name_;
    DebugNode* parent_ = nullptr;
    std::string value_;
};

}  // namespace Sorn_Engine_ns
