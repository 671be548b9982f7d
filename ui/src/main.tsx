import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { StartPage } from './app/StartPage';
import './index.css';

const root = document.getElementById('root');
if (!root) {
  throw new Error('the page document has no #root element');
}

createRoot(root).render(
  <StrictMode>
    <StartPage />
  </StrictMode>,
);
