import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './app/App';
import { applyTheme, storedTheme, watchSystemScheme } from './theme/theme';
import './app.css';

// The inline script of index.html has set the root class already; this also
// tells the window shell, and follows the system scheme while "system".
void applyTheme(storedTheme());
watchSystemScheme();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
