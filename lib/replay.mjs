// The ES module entry of pairlot/replay. It loads the CommonJS one, so that
// `import` and `require` share one copy of the addon.

import { createRequire } from 'module';

export const { replay, renderReport, synthesize } = createRequire(import.meta.url)('./replay.cjs');
