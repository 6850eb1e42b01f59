import { useEffect, useState } from 'react';

import { FALLBACK_VERSION, PRODUCT_NAME, appVersion, describeError, greet } from './commands';

type Greeting = { state: 'waiting' } | { state: 'answered'; text: string } | { state: 'failed'; error: string };

export function App() {
  const [version, setVersion] = useState<string | null>(null);
  const [greeting, setGreeting] = useState<Greeting>({ state: 'waiting' });

  useEffect(() => {
    appVersion().then(setVersion, () => setVersion(FALLBACK_VERSION));
    greet(PRODUCT_NAME).then(
      (text) => setGreeting({ state: 'answered', text }),
      (reason) => setGreeting({ state: 'failed', error: describeError(reason) }),
    );
  }, []);

  return (
    <main className="shell">
      <header className="top-bar">
        <img className="brand-icon" src="/vesmar-icon.svg" alt="" width={28} height={28} />
        <h1 className="brand">{PRODUCT_NAME}</h1>
        <span className="version" data-testid="version">
          {version === null ? '' : `v${version}`}
        </span>
      </header>
      <section className="content">
        {greeting.state === 'waiting' && <p className="greeting waiting">…</p>}
        {greeting.state === 'answered' && (
          <p className="greeting" data-testid="greeting">
            {greeting.text}
          </p>
        )}
        {greeting.state === 'failed' && (
          <p className="greeting error" role="alert" data-testid="greeting-error">
            {greeting.error}
          </p>
        )}
      </section>
    </main>
  );
}
