/*
 * Hands out the link that Open is called on: the installed one from an atomic pointer, or the COM
 * link when that is null.
 */
#include "plugin/EngineLink.h"

#include <atomic>

namespace Sorn_Plugin {

EngineLink& ComEngineLink();

namespace {
std::atomic<EngineLink*> g_link{nullptr};
}  // namespace

EngineLink& ActiveEngineLink() {
    EngineLink* link = g_link.load(std::memory_order_acquire);
    return link ? *link : ComEngineLink();
}

EngineLink* SetEngineLink(EngineLink* link) { return g_link.exchange(link, std::memory_order_acq_rel); }

}  // namespace Sorn_Plugin
