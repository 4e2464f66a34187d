// Presses the audio or video call button in the header of the chat the web
// client shows. Arguments: prefix (the start of the call icon's path data),
// offset (0 audio, 1 video: the fallback is the button at count - 3 + offset),
// tries, interval (ms between two tries). Clicks at most one button.
const pause = () => new Promise((done) => setTimeout(done, interval));
const headerButtons = () =>
  Array.from(document.querySelectorAll('[role="main"] [role="button"][aria-label]')).filter((b) => {
    const box = b.getBoundingClientRect();
    return box.width > 0 && box.top >= 0 && box.top < 160 && b.querySelector('svg') &&
      !b.closest('[role="log"], [role="article"]');
  });
for (let i = 0; i < tries; i++) {
  if (i > 0) await pause();
  const buttons = headerButtons();
  let button = buttons.find((b) => {
    const path = b.querySelector('svg path');
    return path && (path.getAttribute('d') || '').startsWith(prefix);
  });
  if (!button && buttons.length >= 3) button = buttons[buttons.length - 3 + offset];
  if (button) {
    button.click();
    return JSON.stringify(true);
  }
}
return JSON.stringify(false);
