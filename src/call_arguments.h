// How the binding reads Match's arguments and builds its result, shared with
// the benchmark's boundary floor so that both cross into native code alike.

#ifndef PAIRLOT_CALL_ARGUMENTS_H_
#define PAIRLOT_CALL_ARGUMENTS_H_

#include <napi.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "waiting_room.h"

namespace pairlot {

// The six arguments of Match, checked and converted.
struct MatchArguments {
  uint64_t id;
  uint64_t score;
  int64_t range;
  int64_t lowerLimit;
  std::vector<std::string> tags;
  std::vector<std::string> blockedTags;
};

// Short texts, the usual case, are read into a stack buffer of this size.
constexpr size_t kShortText = 64;

// Calls use(std::string_view) with the UTF-8 text of a string value; throws
// as Napi::String::Utf8Value does when value is not a string.
template <typename Use>
auto WithUtf8(const Napi::Value& value, Use use) {
  char buffer[kShortText];
  size_t length;
  const napi_status status = napi_get_value_string_utf8(
      value.Env(), value, buffer, sizeof buffer, &length);
  if (status != napi_ok) throw Napi::Error::New(value.Env());
  // The copy stops before a character that does not fit, and no character
  // takes more than 4 bytes: with 4 bytes to spare nothing was cut off.
  if (length + 4 <= sizeof buffer - 1) return use(std::string_view(buffer, length));
  return use(std::string_view(value.As<Napi::String>().Utf8Value()));
}

// Converts a string argument, or throws a TypeError naming it: the name of
// the script class, then name ("::Match id").
inline uint64_t ReadDecimal(const Napi::Value& value, const char* className,
                            const char* name) {
  const std::optional<uint64_t> parsed = WithUtf8(value, ParseDecimalId);
  if (!parsed) {
    throw Napi::TypeError::New(
        value.Env(),
        std::string(className) + name + " is not a decimal number");
  }
  return *parsed;
}

// Reads every element as a string. The length is read again before each
// element, since a getter may change it.
inline std::vector<std::string> ReadStrings(const Napi::Array& array) {
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < array.Length(); ++i) {
    strings.push_back(WithUtf8(array.Get(i), [](std::string_view text) {
      return std::string(text);
    }));
  }
  return strings;
}

// Checks and converts the arguments in order; throws on the first fault,
// with a message that begins with className, the script class's name.
inline MatchArguments ReadMatchArguments(const Napi::CallbackInfo& info,
                                         const char* className) {
  Napi::Env env = info.Env();
  if (info.Length() != 6 || !info[0].IsString() || !info[1].IsString() ||
      !info[2].IsString() || !info[3].IsString() || !info[4].IsArray() ||
      !info[5].IsArray()) {
    throw Napi::TypeError::New(
        env, std::string(className) + "::Match Parameters Invalid");
  }
  MatchArguments args;
  args.id = ReadDecimal(info[0], className, "::Match id");
  if (args.id == 0) {
    // "peer" "0" means nobody was paired, so a participant 0 could be paired
    // without its partner ever learning of it.
    throw Napi::RangeError::New(
        env, std::string(className) + "::Match id must not be 0");
  }
  args.score = ReadDecimal(info[1], className, "::Match score");
  args.range =
      static_cast<int64_t>(ReadDecimal(info[2], className, "::Match range"));
  args.lowerLimit = static_cast<int64_t>(
      ReadDecimal(info[3], className, "::Match lowerLimit"));
  args.tags = ReadStrings(info[4].As<Napi::Array>());
  args.blockedTags = ReadStrings(info[5].As<Napi::Array>());
  return args;
}

inline Napi::String Decimal(Napi::Env env, uint64_t value) {
  char digits[20];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  return Napi::String::New(env, digits, end - digits);
}

// Builds Match's result, a new plain object whose own keys are "self" then
// "peer". A tiny JS function returning the literal makes it several times
// faster than a new object given the two properties one by one. One per
// environment, kept as its instance data.
class MatchResults {
 public:
  explicit MatchResults(Napi::Env env);

  Napi::Value Make(Napi::Env env, uint64_t self, uint64_t peer) const;

 private:
  Napi::FunctionReference make_;
};

inline MatchResults::MatchResults(Napi::Env env) {
  napi_value make;
  const napi_status status = napi_run_script(
      env,
      Napi::String::New(env, "(function (self, peer) { return { self, peer }; })"),
      &make);
  if (status != napi_ok) throw Napi::Error::New(env);
  make_ = Napi::Persistent(Napi::Function(env, make));
}

inline Napi::Value MatchResults::Make(Napi::Env env, uint64_t self,
                                      uint64_t peer) const {
  const napi_value args[] = {Decimal(env, self), Decimal(env, peer)};
  return make_.Value().Call(env.Undefined(), 2, args);
}

}  // namespace pairlot

#endif  // PAIRLOT_CALL_ARGUMENTS_H_
