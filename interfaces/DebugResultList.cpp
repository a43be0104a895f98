/*
 * Keeps terminated copies of item names for a result list, so that callers can hold plain C
 * strings. Store adds a name and Clear drops them all, both under m_mutex.
 */
#include "interfaces/DebugClient.h"
#include "interfaces/Thunk.h"

#include <cstring>

namespace Sorn_Interfaces {

ResultList* ResultList::Create() { return new ResultList(); }

ResultList::ResultList() : InterfaceObject(StatusForm::V1_1) {
    m_table.Release = Thunk<&ResultList::Release, Sorn_IResultList1_1>;
    m_table.Clear = Thunk<&ResultList::Clear, Sorn_IResultList1_1>;
    PublishTable(&m_table);
    EndConstruction();
}

// A non-null result carries a use that the caller must release; an object of another type has its
// use released here.
ResultList* ResultList::Pin(const Sorn_IResultList1_1* table) {
    if (!table) return nullptr;
    InterfaceObject* object = InterfaceObject::PinByTable(table);
    if (!object) return nullptr;
    auto* typed = dynamic_cast<ResultList*>(object);
    if (!typed) object->ReleaseUse();
    return typed;
}

const char* ResultList::Store(const char* field) {
    UseGuard use(*this);
    if (!use) return "";
    std::array<char, 31> name{};
    // Copies 30 bytes whatever the name's length, so field must be a full 30-byte field, which may
    // lack a terminator.
    std::memcpy(name.data(), field, 30);
    name[30] = '\0';
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names.push_back(name);
    return m_names.back().data();
}

void ResultList::Release() { Close(); }

void ResultList::Clear() {
    UseGuard use(*this);
    if (!use) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names.clear();
}

}  // namespace Sorn_Interfaces
