// The Node.js binding: the Pairlot class, each object one waiting pool.
//
// Ids and scores cross the boundary as decimal strings. Every argument is
// checked and converted before the pool is touched, so a call that throws
// on its arguments leaves the pool as it was. All entry points run on the
// thread of the environment that owns the object; a pool has no locks.

// A worker being terminated makes every Node-API call fail, so no error can
// be built or thrown any more; without this, node-addon-api treats that as
// fatal and ends the whole process instead of just the worker.
#define NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
#include <napi.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "waiting_room.h"

namespace pairlot {
namespace {

// Converts a string argument, or throws a TypeError naming it.
uint64_t ReadDecimal(const Napi::Value& value, const char* name) {
  const std::optional<uint64_t> parsed =
      ParseDecimalId(value.As<Napi::String>().Utf8Value());
  if (!parsed) {
    throw Napi::TypeError::New(value.Env(),
                               std::string(name) + " is not a decimal number");
  }
  return *parsed;
}

// Reads every element as a string. The length is read again before each
// element, since a getter may change it.
std::vector<std::string> ReadStrings(const Napi::Array& array) {
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < array.Length(); ++i) {
    strings.push_back(array.Get(i).As<Napi::String>().Utf8Value());
  }
  return strings;
}

Napi::String Decimal(Napi::Env env, uint64_t value) {
  char digits[20];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  return Napi::String::New(env, digits, end - digits);
}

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
  exports.Set("Pairlot",
              DefineClass(env, "Pairlot",
                          {InstanceMethod<&PairlotImpl::Match>("Match"),
                           InstanceMethod<&PairlotImpl::Cancel>("Cancel")}));
  return exports;
}

PairlotImpl::PairlotImpl(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<PairlotImpl>(info), room_(comparator_) {}

Napi::Value PairlotImpl::Match(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 6 || !info[0].IsString() || !info[1].IsString() ||
      !info[2].IsString() || !info[3].IsString() || !info[4].IsArray() ||
      !info[5].IsArray()) {
    throw Napi::TypeError::New(env, "Pairlot::Match Parameters Invalid");
  }
  const uint64_t id = ReadDecimal(info[0], "Pairlot::Match id");
  if (id == 0) {
    // "peer" "0" means nobody was paired, so a participant 0 could be paired
    // without its partner ever learning of it.
    throw Napi::RangeError::New(env, "Pairlot::Match id must not be 0");
  }
  const uint64_t score = ReadDecimal(info[1], "Pairlot::Match score");
  const auto range =
      static_cast<int64_t>(ReadDecimal(info[2], "Pairlot::Match range"));
  const auto lowerLimit = static_cast<int64_t>(
      ReadDecimal(info[3], "Pairlot::Match lowerLimit"));
  std::vector<std::string> tags = ReadStrings(info[4].As<Napi::Array>());
  std::vector<std::string> blockedTags = ReadStrings(info[5].As<Napi::Array>());

  const uint64_t peer = room_.Match(id, score, range, lowerLimit,
                                    std::move(tags), std::move(blockedTags));

  Napi::Object result = Napi::Object::New(env);
  result.Set("self", Decimal(env, id));
  result.Set("peer", Decimal(env, peer));
  return result;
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
