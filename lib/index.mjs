// The ES module entry. It loads the CommonJS entry, so `import` and `require`
// share one copy of the addon and the same classes.

import { createRequire } from 'module';

const pairlot = createRequire(import.meta.url)('./index.cjs');

export const { Pairlot, MutualPairlot, Queue } = pairlot;
export default pairlot;
