// The wrapping class of the binding's pool classes, Pairlot and
// MutualPairlot: each object one waiting pool, of its class's kind.
//
// Ids and scores cross the boundary as decimal strings. Every argument is
// checked and converted before the pool is touched, so a call that throws
// on its arguments leaves the pool as it was. All entry points run on the
// thread of the environment that owns the object; a pool has no locks.
//
// Both classes wrap this one type, which holds a pool of either kind, and a
// method throws unless its object holds its kind. Node.js checks a method's
// receiver against its class; runtimes that do not would otherwise hand one
// class's method the other's object.

#ifndef PAIRLOT_POOL_IMPL_H_
#define PAIRLOT_POOL_IMPL_H_

#include <napi.h>

#include <cstdint>
#include <string>
#include <variant>

#include "call_arguments.h"
#include "waiting_room.h"

namespace pairlot {

class PoolImpl : public Napi::ObjectWrap<PoolImpl> {
 public:
  // Defines the class kName, whose objects hold a Room, and stores it as
  // exports[kName]. The environment's MatchResults must be in place.
  template <typename Room, const char* kName>
  static void Initialize(Napi::Env env, Napi::Object exports);

  // Creates an empty pool of its class's kind; the arguments are ignored.
  explicit PoolImpl(const Napi::CallbackInfo& info);

 private:
  // Match(id, score, range, lowerLimit, tags, blockedTags) -> {self, peer}
  template <typename Room, const char* kName>
  Napi::Value Match(const Napi::CallbackInfo& info);

  // Cancel(id) -> whether the participant was waiting
  template <typename Room, const char* kName>
  Napi::Value Cancel(const Napi::CallbackInfo& info);

  // The object's pool; throws a TypeError when it holds the other kind.
  template <typename Room, const char* kName>
  Room& RoomOf(const Napi::CallbackInfo& info);

  // Throws the TypeError of a method of class kName called on an object of
  // the other class. Kept out of line, off the calls' hot path.
  [[noreturn]] static void ThrowNotA(Napi::Env env, const char* kName);

  // The class data of a class whose objects hold a Room.
  template <typename Room>
  static inline const char kKind = 0;

  PlayerComparator comparator_;  // declared first: the room refers to it
  std::variant<std::monostate, WaitingRoom, MutualWaitingRoom> room_;
};

// Defines MutualPairlot (mutual_pairlot.cc) and stores it in exports.
void InitializeMutualPairlot(Napi::Env env, Napi::Object exports);

template <typename Room, const char* kName>
void PoolImpl::Initialize(Napi::Env env, Napi::Object exports) {
  exports.Set(kName,
              DefineClass(env, kName,
                          {InstanceMethod<&PoolImpl::Match<Room, kName>>("Match"),
                           InstanceMethod<&PoolImpl::Cancel<Room, kName>>(
                               "Cancel")},
                          const_cast<char*>(&kKind<Room>)));
}

inline PoolImpl::PoolImpl(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<PoolImpl>(info) {
  if (info.Data() == &kKind<MutualWaitingRoom>) {
    room_.emplace<MutualWaitingRoom>(comparator_);
  } else {
    room_.emplace<WaitingRoom>(comparator_);
  }
}

template <typename Room, const char* kName>
Room& PoolImpl::RoomOf(const Napi::CallbackInfo& info) {
  Room* const room = std::get_if<Room>(&room_);
  if (room == nullptr) ThrowNotA(info.Env(), kName);
  return *room;
}

#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
inline void PoolImpl::ThrowNotA(Napi::Env env, const char* kName) {
  throw Napi::TypeError::New(env, std::string(kName) +
                                      " method called on an object that is not a " +
                                      kName);
}

template <typename Room, const char* kName>
Napi::Value PoolImpl::Match(const Napi::CallbackInfo& info) {
  Room& room = RoomOf<Room, kName>(info);
  MatchArguments args = ReadMatchArguments(info, kName);
  const uint64_t peer = room.Match(args.id, args.score, args.range,
                                  args.lowerLimit, args.tags, args.blockedTags);
  Napi::Env env = info.Env();
  return env.GetInstanceData<MatchResults>()->Make(env, args.id, peer);
}

template <typename Room, const char* kName>
Napi::Value PoolImpl::Cancel(const Napi::CallbackInfo& info) {
  Room& room = RoomOf<Room, kName>(info);
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString()) {
    throw Napi::TypeError::New(env, "string param expected");
  }
  const uint64_t id = ReadDecimal(info[0], kName, "::Cancel id");
  return Napi::Boolean::New(env, room.Cancel(id));
}

}  // namespace pairlot

#endif  // PAIRLOT_POOL_IMPL_H_
