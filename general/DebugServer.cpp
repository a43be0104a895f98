/*
 * Keeps debug items in a map ordered by address and serves them to an endpoint that pulls the list
 * or one item's text through two callbacks. Changes run under one named lock, take a counted use
 * of the endpoint, free the lock and then announce the change, so that the pulls which follow can
 * take the lock. Item text is rendered at the first pull after a change and kept until the next
 * one. The destructor relies on this order: it sets the closing flag under the lock, waits for the
 * counted uses to end, and then releases the endpoint.
 */
#include "general/DebugServer.h"

#include "platform/EnQueue.h"

#include <limits>

namespace Sorn_DebugLibrary {

// The records go to WriteItemList as an array, so both sides must step through it by the same
// size.
static_assert(sizeof(void*) != 8 || sizeof(Sorn_TDebugItemInfo1_1) == 24,
              "the item record holds a pointer: 24 bytes on 64-bit builds");

// Objects share the lock by its name, so copying and assigning need just this one to read the
// other object too.
const char* const DebugServer::vs_cLock = "DL_Lock1";
const std::uint32_t DebugServer::vs_uTIMEOUT = 0xFFFFFFFFu;

DebugServer::DebugServer(Sorn_ICore1_1* core) : DebugServer(core, "DebugServer", "1.0.0") {}

// Open reads m_core, so it runs in the body, after the member is set. If it fails, the object
// still stands and keeps items, without an endpoint.
DebugServer::DebugServer(Sorn_ICore1_1* core, std::string name, std::string version) : m_core(core) {
    Open(std::move(name), std::move(version));
}

// Each failure, be it a null core, an empty table slot, a bad status, a null endpoint or an
// exception, leaves m_endpoint null and is not reported; HasEndpoint tells the outcome.
void DebugServer::Open(std::string name, std::string version) {
    if (!m_core || !m_core->OpenDebugServer) return;
    // Held in a local first, so a pointer written along with a failing status is not kept.
    Sorn_IDebugServer1_1* endpoint = nullptr;
    try {
        if (m_core->OpenDebugServer(m_core, &endpoint, name.c_str(), version.c_str(), vs_uTIMEOUT) !=
                Sorn_Status_OK ||
            !endpoint)
            return;
    } catch (...) {
        return;
    }
    // Set before the callbacks are registered: a pull that finds no endpoint gives its stream back
    // unsent.
    m_endpoint = endpoint;
    if (m_endpoint->SetPullCallbacks)
        m_endpoint->SetPullCallbacks(m_endpoint, &DebugServer::OnPullItemList, this, &DebugServer::OnPullItemData,
                                     this);
}

// The members are assigned in the body, not in an initialiser list, so that the other object is
// read under the lock.
DebugServer::DebugServer(const DebugServer& other) {
    Sorn_Sys::EnQueue lock(vs_cLock);
    m_items = other.m_items;
    m_counter = other.m_counter;
    m_wrapped = other.m_wrapped;
    m_core = other.m_core;
    m_closing = other.m_closing;
    // The endpoint stays with the original: its callbacks name that object.
}

DebugServer& DebugServer::operator=(const DebugServer& other) {
    if (this == &other) return *this;
    Sorn_Sys::EnQueue lock(vs_cLock);
    if (m_closing) return *this;
    // Items, counter and wrap flag belong together: while the flag is false, generateNewUID hands
    // out numbers without a search, which holds only if the items' UIDs came from this counter.
    m_items = other.m_items;
    m_counter = other.m_counter;
    m_wrapped = other.m_wrapped;
    m_core = other.m_core;
    // Own endpoint and closing flag are kept.
    return *this;
}

// The steps must keep their order: closing stops new uses, the wait ends the old ones, and the
// endpoint goes last. The lock is held for neither the wait nor the Release, since a pull in
// progress may need it to finish. Exceptions end here, as a destructor must not let them out.
DebugServer::~DebugServer() {
    try {
        {
            Sorn_Sys::EnQueue lock(vs_cLock);
            m_closing = true;
        }
        // No use begins once closing is set; the calls of those that began
        // (announcements from the program's threads) end before the endpoint
        // goes.
        {
            std::unique_lock<std::mutex> hold(m_usesLock);
            // Runs with m_usesLock held, so the observer must not set another observer or start or
            // end a use. With no use in progress it is not called.
            if (m_uses != 0 && m_closeWaitObserver) m_closeWaitObserver();
            m_usesEnded.wait(hold, [this] { return m_uses == 0; });
        }
        // The lock is free, so a pull callback that is running can finish;
        // the endpoint's Release waits for it.
        if (m_endpoint && m_endpoint->Release) m_endpoint->Release(m_endpoint);
        m_endpoint = nullptr;
        Sorn_Sys::EnQueue lock(vs_cLock);
        m_items.clear();
    } catch (...) {
    }
}

// The end is part of the range: count 0 means the one address, and 100 with count 20 means 100 to
// 120. The test subtracts because the sum could wrap: with item at max - 1 and count 5, 5 > 1
// gives max.
std::uintptr_t DebugServer::RangeEnd(std::uintptr_t item, unsigned count) {
    const std::uintptr_t max = std::numeric_limits<std::uintptr_t>::max();
    return count > max - item ? max : item + count;
}

void DebugServer::SetUIDCounterForTest(std::uint32_t last) {
    Sorn_Sys::EnQueue lock(vs_cLock);
    m_counter = last;
    m_wrapped = true;  // from here on UIDs in use are looked for
}

// Returns 0 for an unknown address, which cannot be mistaken for an item because generateNewUID
// does not hand out 0. The caller holds the lock.
std::uint32_t DebugServer::findUID(std::uintptr_t address) const {
    auto it = m_items.find(address);
    return it == m_items.end() ? 0 : it->second.uid;
}

// The map is ordered by address, so a UID takes a walk through the items. On false, `address` is
// left as it was. The caller holds the lock.
bool DebugServer::findDebugComponent(std::uint32_t uid, std::uintptr_t& address) const {
    for (const auto& [at, item] : m_items)
        if (item.uid == uid) {
            address = at;
            return true;
        }
    return false;
}

// Returns 0 when no number is free. The loop makes 2^32 tries, one for each value of the counter;
// `tries` has 64 bits because a 32-bit one could not pass the bound and the loop would not end.
std::uint32_t DebugServer::generateNewUID() {
    // Once the counter has wrapped, 0 and the UIDs still in use are skipped.
    for (std::uint64_t tries = 0; tries <= 0xFFFFFFFFull; ++tries) {
        // From 0xFFFFFFFF the step gives 0, which sets the flag and is skipped. If 1 and 2 are in
        // use, the next two tries fail as well and 3 is returned.
        if (++m_counter == 0) {
            m_wrapped = true;
            continue;
        }
        std::uintptr_t unused = 0;
        if (!m_wrapped || !findDebugComponent(m_counter, unused)) return m_counter;
    }
    return 0;
}

// Takes m_usesLock because the destructor reads the observer under it.
void DebugServer::SetCloseWaitObserverForTest(std::function<void()> observer) {
    std::lock_guard<std::mutex> hold(m_usesLock);
    m_closeWaitObserver = std::move(observer);
}

// The destructor sets the closing flag under the lock the caller holds here. So a use is either
// counted before the flag is set, and waited for, or sees the flag and stays empty.
DebugServer::EndpointUse::EndpointUse(DebugServer& server) : m_server(server) {
    if (server.m_closing || !server.m_endpoint) return;
    std::lock_guard<std::mutex> hold(server.m_usesLock);
    ++server.m_uses;
    m_endpoint = server.m_endpoint;
}

DebugServer::EndpointUse::~EndpointUse() {
    // An empty use was not counted, so it must not count down.
    if (!m_endpoint) return;
    std::lock_guard<std::mutex> hold(m_server.m_usesLock);
    // Notified with the mutex held: the waiting destructor cannot go on, and end the condition
    // variable, until this call has returned.
    if (--m_server.m_uses == 0) m_server.m_usesEnded.notify_all();
}

// The endpoint's answer is dropped: the item change has already been made and stands without the
// notice.
void DebugServer::NotifyListChanged(const EndpointUse& use) {
    Sorn_IDebugServer1_1* endpoint = use.Get();
    if (endpoint && endpoint->ItemListChanged) endpoint->ItemListChanged(endpoint, vs_uTIMEOUT);
}

bool DebugServer::AddDebugData(void* const item, Sorn_TDebugItem1_1 kind, std::string name, PullFunction pull) {
    Sorn_Sys::EnQueue lock(vs_cLock);
    if (m_closing) return false;
    // Drawn before the address is checked, so a refused duplicate uses up a number: after UIDs 1
    // to 3, a duplicate takes 4 and the next item gets 5.
    const std::uint32_t uid = generateNewUID();
    const auto at = reinterpret_cast<std::uintptr_t>(item);
    if (uid == 0 || m_items.count(at) != 0) return false;
    Item record;
    record.name = std::move(name);
    record.kind = kind;
    record.uid = uid;
    record.pull = pull;
    m_items.emplace(at, std::move(record));
    // Must be taken before the lock is freed, or the destructor could release the endpoint in
    // between. After the Release below, m_items must not be touched without the lock.
    const EndpointUse use(*this);
    lock.Release();
    // Told outside the lock: the notices never hold up the pulls, and a pull
    // running meanwhile keeps the list stale (the endpoint sees to that).
    NotifyListChanged(use);
    return true;
}

// Removes the items in the closed range and cuts their links on both sides. A leftover address in
// another item's set would link whatever is registered there later. Returns false, with no notice,
// if nothing lay in the range.
bool DebugServer::RemoveDebugData(void* const item, unsigned count) {
    Sorn_Sys::EnQueue lock(vs_cLock);
    if (m_closing || m_items.empty()) return false;
    const auto from = reinterpret_cast<std::uintptr_t>(item);
    const std::uintptr_t to = RangeEnd(from, count);
    const std::size_t before = m_items.size();
    // No step in the loop head: erase returns the following item.
    for (auto it = m_items.lower_bound(from); it != m_items.end() && it->first <= to;) {
        for (std::uintptr_t p : it->second.parents) {
            auto parent = m_items.find(p);
            if (parent != m_items.end()) parent->second.children.erase(it->first);
        }
        for (std::uintptr_t c : it->second.children) {
            auto child = m_items.find(c);
            if (child != m_items.end()) child->second.parents.erase(it->first);
        }
        it = m_items.erase(it);
    }
    if (m_items.size() == before) return false;
    const EndpointUse use(*this);
    lock.Release();
    NotifyListChanged(use);
    return true;
}

// Links each item in the range to one parent, which must be registered and lie outside the range,
// so that no item becomes its own parent. Parent 100 is refused for child 90 with count 20.
// Linking a pair again changes nothing in the sets but is still announced.
bool DebugServer::AddDebugParent(void* const parent, void* const child, unsigned count) {
    Sorn_Sys::EnQueue lock(vs_cLock);
    if (m_closing) return false;
    const auto p = reinterpret_cast<std::uintptr_t>(parent);
    const auto from = reinterpret_cast<std::uintptr_t>(child);
    const std::uintptr_t to = RangeEnd(from, count);
    auto parentIt = m_items.find(p);
    if (parentIt == m_items.end() || (p >= from && p <= to)) return false;
    bool linked = false;
    for (auto it = m_items.lower_bound(from); it != m_items.end() && it->first <= to; ++it) {
        it->second.parents.insert(p);
        parentIt->second.children.insert(it->first);
        linked = true;
    }
    if (!linked) return false;
    const EndpointUse use(*this);
    lock.Release();
    NotifyListChanged(use);
    return true;
}

bool DebugServer::RemoveDebugParent(void* const parent, void* const child, unsigned count) {
    Sorn_Sys::EnQueue lock(vs_cLock);
    if (m_closing) return false;
    const auto p = reinterpret_cast<std::uintptr_t>(parent);
    const auto from = reinterpret_cast<std::uintptr_t>(child);
    const std::uintptr_t to = RangeEnd(from, count);
    auto parentIt = m_items.find(p);
    if (parentIt == m_items.end() || (p >= from && p <= to)) return false;
    auto it = m_items.lower_bound(from);
    if (it == m_items.end()) return false;
    for (; it != m_items.end() && it->first <= to; ++it) {
        // Erasing an absent entry does nothing, so items that were not linked to this parent pass
        // through unchanged.
        parentIt->second.children.erase(it->first);
        it->second.parents.erase(p);
    }
    const EndpointUse use(*this);
    lock.Release();
    NotifyListChanged(use);
    return true;
}

// Marks the range under the lock but copies the UIDs out, since the map may change once the lock
// is free. One refused announcement does not stop the rest; it makes the result false, and the
// items stay marked for the next pull.
bool DebugServer::DebugDataChanged(void* const item, unsigned count) {
    std::vector<std::uint32_t> uids;
    Sorn_Sys::EnQueue lock(vs_cLock);
    if (!m_endpoint || !m_endpoint->ItemDataChanged || m_closing) return false;
    const auto from = reinterpret_cast<std::uintptr_t>(item);
    const std::uintptr_t to = RangeEnd(from, count);
    auto it = m_items.lower_bound(from);
    if (it == m_items.end()) return false;
    for (; it != m_items.end() && it->first <= to; ++it) {
        it->second.dirty = true;
        uids.push_back(it->second.uid);
    }
    // Cannot be empty: endpoint and closing flag were tested above under the same hold of the
    // lock.
    const EndpointUse use(*this);
    lock.Release();
    // Announced outside the lock: the pulls they cause need it. The use keeps
    // the endpoint for the whole range.
    bool ok = true;
    for (std::uint32_t uid : uids)
        if (use.Get()->ItemDataChanged(use.Get(), uid) != Sorn_Status_OK) ok = false;
    return ok;
}

bool DebugServer::DebugDataChanged(const unsigned& uid) {
    Sorn_Sys::EnQueue lock(vs_cLock);
    if (m_closing || !m_endpoint || !m_endpoint->ItemDataChanged) return false;
    std::uintptr_t at = 0;
    if (!findDebugComponent(uid, at)) return false;
    // Marked before the announcement, because a pull it causes must render the text anew. The
    // index adds no entry, as the address was just found.
    m_items[at].dirty = true;
    const EndpointUse use(*this);
    lock.Release();
    return use.Get()->ItemDataChanged(use.Get(), uid) == Sorn_Status_OK;
}

void DebugServer::OnPullItemList(Sorn_IStreamOut1_1* out, void* context) {
    if (context) static_cast<DebugServer*>(context)->SendItemList(out);
}

void DebugServer::OnPullItemData(std::uint32_t uid, Sorn_IStreamOut1_1* out, void* context) {
    if (context) static_cast<DebugServer*>(context)->GetItemData(uid, out);
}

// Takes over the stream and releases it once on either path; when closing or without an endpoint,
// it is released without being sent.
void DebugServer::SendItemList(Sorn_IStreamOut1_1* out) {
    if (!out) return;
    {
        Sorn_Sys::EnQueue lock(vs_cLock);
        if (!m_closing && m_endpoint && m_endpoint->WriteItemList) {
            std::vector<Sorn_TDebugItemInfo1_1> records;
            records.reserve(m_items.size());
            for (const auto& [at, item] : m_items) {
                Sorn_TDebugItemInfo1_1 r{};
                r.pcName = item.name.c_str();
                r.uType = item.kind;
                r.uUID = item.uid;
                // A record has room for one parent. The set is ordered, so its first entry is the
                // lowest address; 0 marks an item without parents.
                r.uParentUID = item.parents.empty() ? 0 : findUID(*item.parents.begin());
                records.push_back(r);
            }
            // Still under the lock: the records point at the items' names.
            std::uint32_t written = 0;
            m_endpoint->WriteItemList(m_endpoint, out, records.data(), static_cast<std::uint32_t>(records.size()),
                                      &written, vs_uTIMEOUT);
        } else {
            lock.Release();
            out->Release(out);
            return;
        }
    }
    // Sent after the block has freed the lock, so that waiting for a client does not hold up the
    // program.
    out->Send(out, vs_uTIMEOUT);
    out->Release(out);
}

// Renders the item if it is marked, otherwise reuses the kept text, and takes over the stream. The
// pull function runs with the lock held. An unknown UID writes nothing, but the stream is still
// sent.
void DebugServer::GetItemData(std::uint32_t uid, Sorn_IStreamOut1_1* out) {
    if (!out) return;
    Sorn_Sys::EnQueue lock(vs_cLock);
    if (m_closing || !m_endpoint) {
        lock.Release();
        out->Release(out);
        return;
    }
    std::string text;
    bool zero = false;
    std::uintptr_t at = 0;
    if (findDebugComponent(uid, at)) {
        Item& item = m_items[at];
        if (item.dirty) {
            item.data.clear();
            if (item.pull) {
                void* address = reinterpret_cast<void*>(at);  // a copy: the callback may change it
                item.pull(address, item.data);
            }
            // Cleared after the pull function has returned, so a call that throws leaves the item
            // marked.
            item.dirty = false;
            zero = item.data.empty();  // a freshly rendered empty text travels as one zero byte
        }
        // A copy, because the item may change or go once the lock is free.
        text = item.data;
    }
    const EndpointUse use(*this);
    lock.Release();
    // Written outside the lock: a client that stopped reading holds up only
    // this pull, never the program's threads.
    Sorn_IDebugServer1_1* endpoint = use.Get();
    if (zero) {
        const char none = 0;
        endpoint->Write(endpoint, out, &none, 1, nullptr, vs_uTIMEOUT);
    } else if (!text.empty()) {
        endpoint->Write(endpoint, out, text.data(), static_cast<std::uint32_t>(text.size()), nullptr, vs_uTIMEOUT);
    }
    out->Send(out, vs_uTIMEOUT);
    out->Release(out);
}

}  // namespace Sorn_DebugLibrary
