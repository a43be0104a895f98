// The live object of class T behind a table that a caller handed back (a
// stream argument, an endpoint a client remembers), pinned for a scope:
// null for anything that is not a live T, so nothing behind an unknown
// pointer is ever read.
#pragma once

#include "interfaces/ConnectionManager.h"
#include "interfaces/InterfaceObject.h"

#include <memory>

namespace Sorn_Interfaces {

template <class T>
class Pinned {
public:
    explicit Pinned(const void* table) {
        if (!table) return;
        m_base = InterfaceObject::PinByTable(table, m_keep);
        if (m_base) m_object = dynamic_cast<T*>(m_base);
    }
    ~Pinned() {
        if (m_base) m_base->ReleaseUse();  // while m_keep still holds the manager
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    std::shared_ptr<ConnectionManager> m_keep;
    InterfaceObject* m_base = nullptr;
    T* m_object = nullptr;
};

}  // namespace Sorn_Interfaces
