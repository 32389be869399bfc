// The wrapping class of the binding's pool classes: a script class over one
// pool, each object one waiting pool.
//
// Ids and scores cross the boundary as decimal strings. Every argument is
// checked and converted before the pool is touched, so a call that throws
// on its arguments leaves the pool as it was. All entry points run on the
// thread of the environment that owns the object; a pool has no locks.

#ifndef PAIRLOT_POOL_IMPL_H_
#define PAIRLOT_POOL_IMPL_H_

#include <napi.h>

#include <cstdint>

#include "call_arguments.h"
#include "waiting_room.h"

namespace pairlot {

// The script class kName over a pool of type Room. Each class's methods are
// this code; only the record kept per participant differs.
template <typename Room, const char* kName>
class PoolImpl : public Napi::ObjectWrap<PoolImpl<Room, kName>> {
 public:
  // Defines the class and stores it as exports[kName]. The environment's
  // MatchResults must be in place.
  static void Initialize(Napi::Env env, Napi::Object exports);

  // Creates an empty pool; the arguments are ignored.
  explicit PoolImpl(const Napi::CallbackInfo& info);

 private:
  // Match(id, score, range, lowerLimit, tags, blockedTags) -> {self, peer}
  Napi::Value Match(const Napi::CallbackInfo& info);

  // Cancel(id) -> whether the participant was waiting
  Napi::Value Cancel(const Napi::CallbackInfo& info);

  PlayerComparator comparator_;  // declared first: the room refers to it
  Room room_;
};

// Defines MutualPairlot (mutual_pairlot.cc) and stores it in exports.
void InitializeMutualPairlot(Napi::Env env, Napi::Object exports);

template <typename Room, const char* kName>
void PoolImpl<Room, kName>::Initialize(Napi::Env env, Napi::Object exports) {
  exports.Set(kName, PoolImpl::DefineClass(
                         env, kName,
                         {PoolImpl::template InstanceMethod<&PoolImpl::Match>(
                              "Match"),
                          PoolImpl::template InstanceMethod<&PoolImpl::Cancel>(
                              "Cancel")}));
}

template <typename Room, const char* kName>
PoolImpl<Room, kName>::PoolImpl(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<PoolImpl>(info), room_(comparator_) {}

template <typename Room, const char* kName>
Napi::Value PoolImpl<Room, kName>::Match(const Napi::CallbackInfo& info) {
  MatchArguments args = ReadMatchArguments(info, kName);
  const uint64_t peer = room_.Match(args.id, args.score, args.range,
                                   args.lowerLimit, args.tags, args.blockedTags);
  Napi::Env env = info.Env();
  return env.GetInstanceData<MatchResults>()->Make(env, args.id, peer);
}

template <typename Room, const char* kName>
Napi::Value PoolImpl<Room, kName>::Cancel(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString()) {
    throw Napi::TypeError::New(env, "string param expected");
  }
  const uint64_t id = ReadDecimal(info[0], kName, "::Cancel id");
  return Napi::Boolean::New(env, room_.Cancel(id));
}

}  // namespace pairlot

#endif  // PAIRLOT_POOL_IMPL_H_
