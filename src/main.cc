// The Node.js binding: the classes Pairlot and MutualPairlot (pool_impl.h).
// A MutualPairlot pool keeps each waiting participant's window and pairs two
// participants only when each one's window holds the other. It is compiled
// in a unit of its own, mutual_pairlot.cc, so that this one, Pairlot's,
// inlines its hot path as it would alone.

#include <napi.h>

#include "call_arguments.h"
#include "pool_impl.h"
#include "waiting_room.h"

namespace pairlot {
namespace {

constexpr char kPairlot[] = "Pairlot";

}  // namespace
}  // namespace pairlot

static Napi::Object Init(Napi::Env env, Napi::Object exports) {
  env.SetInstanceData(new pairlot::MatchResults(env));
  pairlot::PoolImpl::Initialize<pairlot::WaitingRoom, pairlot::kPairlot>(env,
                                                                    exports);
  pairlot::InitializeMutualPairlot(env, exports);
  return exports;
}

NODE_API_MODULE(pairlot, Init)
