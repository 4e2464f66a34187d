// The web client behaves as a hidden, unfocused tab on the messages pages of
// a window that no other page opened. Page world, document start, top frame.
(() => {
  if (window.opener || !location.pathname.startsWith('/messages')) return;
  const proto = Document.prototype;
  Object.defineProperty(proto, 'hidden', { get() { return true; }, configurable: true });
  Object.defineProperty(proto, 'visibilityState', { get() { return 'hidden'; }, configurable: true });
  proto.hasFocus = function hasFocus() { return false; };
})();
