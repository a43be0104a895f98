// Start-up and exit order of the engine program's pooled holders.
//
// The engine program keeps ONE object, defined in one source file, whose
// members take the start-up references in the fixed order; the language builds
// members in declaration order and destroys them in reverse, so the exit order
// is the start-up order reversed without any exit list of our own:
//
//   struct EngineStatics {
//       HeldReference<Factory<AddAssetCommand>> addAsset;
//       ...                                   // the other command factories
//       HeldReference<Factory<RetractCommand>> retract;
//       HeldReference<Factory<Source>> sources;
//       HeldReference<Singleton<ConnectionMgr>> connectionMgr;
//       ParseWorkQueue parseQueue;            // built here, starts its worker
//       HeldReference<Singleton<CommandStream>> commandStream;
//   };
//   EngineStatics g_engineStatics;            // the only static of its kind
//
// The holders' own statics are constant-initialised, so they are valid before
// any dynamic initialiser runs, whatever the order of translation units.
#pragma once

namespace Sorn_Engine_ns {

// One reference on a Factory<T> or Singleton<T> holder for the life of the
// object. Throws what Holder::Acquire throws ("Factory Allocation Error").
template <class Holder>
class HeldReference {
public:
    HeldReference() { Holder::Acquire(); }
    ~HeldReference() { Holder::Release(); }
    HeldReference(const HeldReference&) = delete;
    HeldReference& operator=(const HeldReference&) = delete;
};

}  // namespace Sorn_Engine_ns
