#include "engine/runtime/DebugNode.h"

#include "engine/runtime/Singleton.h"
#include "engine/runtime/StatisticsRegistry.h"

namespace Sorn_Engine_ns {

DebugNode::DebugNode() { Singleton<StatisticsRegistry>::Acquire(); }

DebugNode::DebugNode(const char* name, DebugNode* parent) : name_(name), parent_(parent) {
    Singleton<StatisticsRegistry>::Acquire();
    Register();
}

DebugNode::~DebugNode() {
    // Withdrawing from a debug server would happen here; none is ever attached.
    Singleton<StatisticsRegistry>::Release();
}

void DebugNode::Register() {
    // Registration needs a debug server on the registry; without one there is
    // nothing to do.
}

void DebugNode::Log(const char* text) {
    Singleton<DebugNode>::Instance();
    (void)text;
}

}  // namespace Sorn_Engine_ns
