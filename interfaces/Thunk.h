// How a C table entry reaches its object. Every entry of every table is a
// thunk made from a member function:
//
//   m_table.SendScript = Thunk<&EngineClient::SendScript, Sorn_IEngineClient1_1>;
//
// The thunk looks the table address up among the tables of live objects
// (never reading the memory behind a pointer it does not know), pins the
// object so that it cannot be deleted under the call, checks its dynamic type
// and calls the member with the remaining arguments. A stale or foreign
// pointer gives the stale result: 2002 for status entries, "" for texts,
// false for booleans, nothing for the others. Exceptions never cross the
// table: a StatusCode becomes its public number in the object's form,
// std::bad_alloc 2003, anything else 2014.
#pragma once

#include "interfaces/ConnectionManager.h"
#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"

#include <new>
#include <type_traits>

namespace Sorn_Interfaces {

// What a member's result becomes at the table, and the stale/failed results.
// Members return Sorn_TStatus1 for status entries, bool for boolean entries.
template <class R>
struct TableResult;

template <>
struct TableResult<void> {
    using type = void;
    static void Stale() {}
    static void Failed(InterfaceObject&, StatusCode) {}
};
template <>
struct TableResult<Sorn_TStatus1> {
    using type = Sorn_TStatus1;
    static Sorn_TStatus1 Stale() { return Sorn_Status_InvalidParameters; }
    static Sorn_TStatus1 Failed(InterfaceObject& o, StatusCode s) { return o.ToPublic(s); }
};
template <>
struct TableResult<bool> {
    using type = Sorn_TBool;
    static Sorn_TBool Stale() { return 0; }
    static Sorn_TBool Failed(InterfaceObject&, StatusCode) { return 0; }
};
template <>
struct TableResult<const char*> {
    using type = const char*;
    static const char* Stale() { return ""; }
    static const char* Failed(InterfaceObject&, StatusCode) { return ""; }
};

template <auto Member>
struct ThunkOf;

template <class Obj, class R, class... A, R (Obj::*Member)(A...)>
struct ThunkOf<Member> {
    using Result = TableResult<R>;

    template <class Table>
    static typename Result::type Call(Table* table, A... args) noexcept {
        // The manager is held for the whole call: the pin is dropped into it.
        std::shared_ptr<ConnectionManager> manager;
        InterfaceObject* base = InterfaceObject::PinByTable(table, manager);
        if (!base) return Result::Stale();
        struct Unpin {
            InterfaceObject* o;
            ~Unpin() { o->ReleaseUse(); }
        } unpin{base};
        Obj* object = dynamic_cast<Obj*>(base);
        if (!object) return Result::Stale();
        try {
            if constexpr (std::is_void_v<R>) {
                (object->*Member)(args...);
            } else if constexpr (std::is_same_v<R, bool>) {
                return (object->*Member)(args...) ? 1u : 0u;
            } else {
                return (object->*Member)(args...);
            }
        } catch (const std::bad_alloc&) {
            return Result::Failed(*object, StatusCode(StatusCode::InsufficientMemory));
        } catch (const StatusCode& s) {
            return Result::Failed(*object, s);
        } catch (...) {
            return Result::Failed(*object, StatusCode(StatusCode::InternalError));
        }
    }
};

// The table entry for `Member`, for a table of type `Table`.
template <auto Member, class Table>
inline constexpr auto Thunk = &ThunkOf<Member>::template Call<Table>;

}  // namespace Sorn_Interfaces
