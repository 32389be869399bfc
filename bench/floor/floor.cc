// The boundary floor: an addon with pairlot's call shape that pairs nobody.
// Match reads its six arguments exactly as pairlot does and returns a new
// {self, peer: "0"}; Cancel reads its id and returns false. What it costs is
// the least a native pool with this interface can cost.

#include <napi.h>

#include <cstdint>

#include "call_arguments.h"

namespace {

class Floor : public Napi::ObjectWrap<Floor> {
 public:
  static Napi::Object Initialize(Napi::Env env, Napi::Object exports) {
    env.SetInstanceData(new pairlot::MatchResults(env));
    exports.Set("Floor",
                DefineClass(env, "Floor",
                            {InstanceMethod<&Floor::Match>("Match"),
                             InstanceMethod<&Floor::Cancel>("Cancel")}));
    return exports;
  }

  explicit Floor(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Floor>(info) {}

 private:
  Napi::Value Match(const Napi::CallbackInfo& info) {
    const pairlot::MatchArguments args = pairlot::ReadMatchArguments(info, "Pairlot");
    Napi::Env env = info.Env();
    return env.GetInstanceData<pairlot::MatchResults>()->Make(env, args.id, 0);
  }

  Napi::Value Cancel(const Napi::CallbackInfo& info) {
    if (info.Length() != 1 || !info[0].IsString()) {
      throw Napi::TypeError::New(info.Env(), "string param expected");
    }
    pairlot::ReadDecimal(info[0], "Pairlot", "::Cancel id");
    return Napi::Boolean::New(info.Env(), false);
  }
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  return Floor::Initialize(env, exports);
}

}  // namespace

NODE_API_MODULE(floor, Init)
