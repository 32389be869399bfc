// The ES module entry of pairlot/redis. It loads the CommonJS one, so that
// `import` and `require` share one copy of the addon.

import { createRequire } from 'module';

export const { RedisQueue } = createRequire(import.meta.url)('./redis.cjs');
