// The interface's test configuration, reaching this folder's benchmark.
import base from '../ui/vite.config.ts';

export default {
  ...base,
  root: new URL('../ui', import.meta.url).pathname,
  server: { ...base.server, fs: { allow: [new URL('..', import.meta.url).pathname] } },
  test: { ...base.test, dir: new URL('.', import.meta.url).pathname, include: ['invoice_pdf_render.bench.tsx'] },
};
