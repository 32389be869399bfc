// The Node.js binding: the Pairlot class, each object one waiting pool.
//
// Ids and scores cross the boundary as decimal strings. Every argument is
// checked and converted before the pool is touched, so a call that throws
// on its arguments leaves the pool as it was. All entry points run on the
// thread of the environment that owns the object; a pool has no locks.

#include <napi.h>

#include <cstdint>

#include "call_arguments.h"
#include "waiting_room.h"

namespace pairlot {
namespace {

class PairlotImpl : public Napi::ObjectWrap<PairlotImpl> {
 public:
  // Defines the class and stores it as exports.Pairlot.
  static Napi::Object Initialize(Napi::Env env, Napi::Object exports);

  // Creates an empty pool; the arguments are ignored.
  explicit PairlotImpl(const Napi::CallbackInfo& info);

 private:
  // Match(id, score, range, lowerLimit, tags, blockedTags) -> {self, peer}
  Napi::Value Match(const Napi::CallbackInfo& info);

  // Cancel(id) -> whether the participant was waiting
  Napi::Value Cancel(const Napi::CallbackInfo& info);

  PlayerComparator comparator_;  // declared first: the room refers to it
  WaitingRoom room_;
};

Napi::Object PairlotImpl::Initialize(Napi::Env env, Napi::Object exports) {
  env.SetInstanceData(new MatchResults(env));
  exports.Set("Pairlot",
              DefineClass(env, "Pairlot",
                          {InstanceMethod<&PairlotImpl::Match>("Match"),
                           InstanceMethod<&PairlotImpl::Cancel>("Cancel")}));
  return exports;
}

PairlotImpl::PairlotImpl(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<PairlotImpl>(info), room_(comparator_) {}

Napi::Value PairlotImpl::Match(const Napi::CallbackInfo& info) {
  MatchArguments args = ReadMatchArguments(info);
  const uint64_t peer = room_.Match(args.id, args.score, args.range,
                                   args.lowerLimit, args.tags, args.blockedTags);
  Napi::Env env = info.Env();
  return env.GetInstanceData<MatchResults>()->Make(env, args.id, peer);
}

Napi::Value PairlotImpl::Cancel(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString()) {
    throw Napi::TypeError::New(env, "string param expected");
  }
  const uint64_t id = ReadDecimal(info[0], "Pairlot::Cancel id");
  return Napi::Boolean::New(env, room_.Cancel(id));
}

}  // namespace
}  // namespace pairlot

static Napi::Object Init(Napi::Env env, Napi::Object exports) {
  return pairlot::PairlotImpl::Initialize(env, exports);
}

NODE_API_MODULE(pairlot, Init)
