// Reads the open chat's theme: the colours of the user's own bubbles and the
// quick-reaction emoji. Waits for the page to show `path`, then for the
// bubble element in the main area. Gives null when either never comes, else
// {colors, emoji}; the service's default gradient gives no colours.
// Arguments: path, navTries, navInterval, settle, bubbleTries, bubbleInterval,
// emojiRetries, emojiInterval (ms and counts).
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const trim = (p) => p.replace(/^\/+|\/+$/g, '');
const wanted = trim(path);
let tries = 0;
while (trim(location.pathname) !== wanted && tries < navTries) {
  await sleep(navInterval);
  tries++;
}
if (trim(location.pathname) !== wanted) return JSON.stringify(null);
await sleep(settle);

const bubbleSelector = '[role="main"] [style*="--chat-outgoing-message-bubble-background-color"]';
let bubble = null;
for (let i = 0; i < bubbleTries && !bubble; i++) {
  bubble = document.querySelector(bubbleSelector);
  if (!bubble) await sleep(bubbleInterval);
}
if (!bubble) return JSON.stringify(null);

const hex = (n) => Math.max(0, Math.min(255, Math.round(n))).toString(16).padStart(2, '0');
const convert = (text) => {
  const probe = document.createElement('span');
  probe.style.color = text;
  // A text that is no colour leaves the probe with the inherited colour: no result.
  if (probe.style.color === '') return null;
  document.body.appendChild(probe);
  const computed = getComputedStyle(probe).color;
  probe.remove();
  const group = /rgba?\(([^)]*)\)/.exec(computed);
  if (!group) return null;
  const numbers = group[1].split(/[\s,\/]+/).filter((p) => p !== '').map(Number);
  if (numbers.length < 3 || numbers.slice(0, 3).some((n) => !Number.isFinite(n))) return null;
  if (numbers.length > 3 && numbers[3] === 0) return null;
  return '#' + hex(numbers[0]) + hex(numbers[1]) + hex(numbers[2]);
};

const quickEmoji = () => {
  const box = document.querySelector('[role="main"] [role="textbox"]');
  if (!box) return '';
  let ancestor = box;
  for (let i = 0; i < 8 && ancestor.parentElement; i++) ancestor = ancestor.parentElement;
  const b = box.getBoundingClientRect();
  const buttons = Array.from(ancestor.querySelectorAll('[role="button"]')).filter((e) => {
    const r = e.getBoundingClientRect();
    const middle = r.top + r.height / 2;
    return r.width > 0 && r.left >= b.right - 5 && middle >= b.top - 10 && middle <= b.bottom + 10;
  });
  buttons.sort((x, y) => x.getBoundingClientRect().left - y.getBoundingClientRect().left);
  const last = buttons[buttons.length - 1];
  const img = last && last.querySelector('img[alt]');
  return img ? img.getAttribute('alt') : '';
};
let emoji = quickEmoji();
for (let i = 0; i < emojiRetries && emoji === ''; i++) {
  await sleep(emojiInterval);
  emoji = quickEmoji();
}

const style = getComputedStyle(bubble);
let colors = null;
const gradient = style.getPropertyValue('--chat-outgoing-message-background-gradient').trim();
if (gradient.includes('gradient(')) {
  const stops = (gradient.match(/#[0-9a-fA-F]{3,8}\b|rgba?\([^)]*\)/g) || []).map(convert).filter((c) => c);
  if (stops.join(',') === '#aa00ff,#0070f6') colors = [];
  else if (stops.length > 1) colors = stops;
}
if (colors === null) {
  const solid = convert(style.getPropertyValue('--chat-outgoing-message-bubble-background-color').trim());
  colors = solid ? [solid] : [];
}
return JSON.stringify({colors, emoji});
