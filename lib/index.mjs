// The ES module entry. It loads the CommonJS entry, so `import` and `require`
// share one copy of the addon and the same Pairlot class.

import { createRequire } from 'module';

const pairlot = createRequire(import.meta.url)('./index.cjs');

export const { Pairlot } = pairlot;
export default pairlot;
