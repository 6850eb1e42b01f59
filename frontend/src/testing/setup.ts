// Runs before every test file. In the jsdom files, findBy* and waitFor wait
// as long as vi.waitFor(…, WAIT) does.
import { WAIT } from './wait';

if (typeof document !== 'undefined') {
  const { configure } = await import('@testing-library/react');
  configure({ asyncUtilTimeout: WAIT.timeout });
}
