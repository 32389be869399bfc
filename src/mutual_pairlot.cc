// The MutualPairlot class, apart from main.cc so that each class's unit
// makes its own inlining choices.

#include <napi.h>

#include "pool_impl.h"
#include "waiting_room.h"

namespace pairlot {
namespace {

constexpr char kMutualPairlot[] = "MutualPairlot";

}  // namespace

void InitializeMutualPairlot(Napi::Env env, Napi::Object exports) {
  PoolImpl::Initialize<MutualWaitingRoom, kMutualPairlot>(env, exports);
}

}  // namespace pairlot
