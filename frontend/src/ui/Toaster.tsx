// The notifications at the top right of the window.

import { useSyncExternalStore } from 'react';
import { CircleAlert, CircleCheck, Info, LoaderCircle, TriangleAlert, X } from 'lucide-react';

import { type ToastKind, closeToast, currentToasts, pauseToast, resumeToast, subscribeToasts, toastText } from './toast';

const ICONS: Record<ToastKind, typeof Info> = {
  success: CircleCheck,
  error: CircleAlert,
  warning: TriangleAlert,
  info: Info,
  loading: LoaderCircle,
};

// `locale` is the window's language: when it changes the toasts render again,
// and texts given as functions follow it.
export function Toaster({ closeLabel }: { closeLabel: string; locale?: string }) {
  const items = useSyncExternalStore(subscribeToasts, currentToasts, currentToasts);
  return (
    <div className="toaster" aria-live="polite">
      {items.map((item) => {
        const Icon = ICONS[item.kind];
        return (
          <div
            key={item.id}
            className={`toast toast-${item.kind}`}
            role={item.kind === 'error' ? 'alert' : 'status'}
            data-testid="toast"
            data-toast-id={item.id}
            onMouseEnter={() => pauseToast(item.id)}
            onMouseLeave={() => resumeToast(item.id)}
          >
            <Icon className={`toast-icon${item.kind === 'loading' ? ' spinner' : ''}`} width={18} height={18} />
            <div className="toast-body">
              <div className="toast-title">{toastText(item.title)}</div>
              {item.message !== undefined && toastText(item.message) !== '' && (
                <div className="toast-message">{toastText(item.message)}</div>
              )}
            </div>
            {item.kind !== 'loading' && (
              <button type="button" className="toast-close" aria-label={closeLabel} onClick={() => closeToast(item.id)}>
                <X width={14} height={14} />
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}
