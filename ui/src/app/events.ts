// Window events the page sends to itself (no payload).
export const DATABASE_UNLOCKED_EVENT = 'database://unlocked';
export const GO_TO_SECURITY_EVENT = 'settings://go-to-security';

export function dispatchWindowEvent(name: string): void {
  window.dispatchEvent(new CustomEvent(name));
}
