// The call hook, the body of a messaging script (post(body) reaches the app's
// "orvaneCall" handler with the token). It listens to the web client's call
// signalling socket, finds the incoming-call dialog that follows a frame,
// marks its buttons (data-orvane-call-button) for the dialog-button script
// and reports "signal", "incoming", "ended" and "snapshot". Top page only, once.
if (window.top !== window || window.opener || window.__orvaneCalls) return;
window.__orvaneCalls = true;
const send = (message) => {
  try {
    post(message);
  } catch (e) {}
};
const visible = (e) => {
  const box = e.getBoundingClientRect();
  return box.width > 0 && box.height > 0;
};
const clip = (text, n) => Array.from(text).slice(0, n).join('');
const label = (e) => clip((e.getAttribute('aria-label') || e.innerText || '').replace(/\s+/g, ' ').trim(), 40);
const tone = (e) => {
  for (const node of [e, ...e.querySelectorAll('*')]) {
    const numbers = (getComputedStyle(node).backgroundColor.match(/[\d.]+/g) || []).map(Number);
    if (numbers.length < 3 || (numbers.length > 3 && numbers[3] === 0)) continue;
    const [r, g, b] = numbers;
    if (r > g + 60 && r > b + 60) return 'decline';
    if (g > r + 40 && g > b) return 'accept';
    return '';
  }
  return '';
};
const dialogs = () => Array.from(document.querySelectorAll('[role="dialog"], [role="alertdialog"]')).filter(visible);
const buttonsIn = (e) =>
  Array.from(e.querySelectorAll('[role="button"], button')).filter((b) => visible(b) && label(b) !== '');
const printable = (bytes) => {
  let text = '';
  for (let i = 0; i < bytes.length && text.length < 1500; i++) {
    text += bytes[i] >= 32 && bytes[i] <= 126 ? String.fromCharCode(bytes[i]) : '.';
  }
  return text;
};

let baseline = null;
let current = null;
let timer = null;
let deadline = 0;

const scan = () => {
  if (current) {
    if (current.isConnected && visible(current)) return;
    current = null;
    send({ kind: 'ended' });
  }
  if (Date.now() > deadline) {
    clearInterval(timer);
    timer = null;
    baseline = null;
    return;
  }
  const dialog = dialogs().find((d) => !baseline.has(d) && buttonsIn(d).length >= 2);
  if (!dialog) return;
  current = dialog;
  const buttons = buttonsIn(dialog);
  buttons.forEach((b, i) => b.setAttribute('data-orvane-call-button', String(i)));
  const picture = dialog.querySelector('img, image');
  const image = picture
    ? picture.getAttribute('src') || picture.getAttribute('xlink:href') || picture.getAttribute('href')
    : null;
  send({
    kind: 'incoming',
    text: clip(dialog.innerText || '', 400),
    image,
    buttons: buttons.map((b, index) => ({ index, label: label(b), tone: tone(b) })),
  });
};

const watch = () => {
  deadline = Date.now() + watchMS;
  if (timer) return;
  baseline = new Set(dialogs());
  timer = setInterval(scan, scanMS);
  setTimeout(() => {
    if (current) return;
    const outside = (e) => !e.closest('[role="main"], [role="navigation"]');
    send({
      kind: 'snapshot',
      dialogs: dialogs().map((d) => clip(d.innerText || '', 200)),
      buttons: Array.from(document.querySelectorAll('[role="button"][aria-label]'))
        .filter((b) => visible(b) && outside(b))
        .slice(0, 40)
        .map(label),
    });
  }, snapshotMS);
};

const onFrame = (bytes) => {
  if (bytes.length < 24) return;
  send({ kind: 'signal', length: bytes.length, text: printable(bytes) });
  watch();
};

const PageWebSocket = window.WebSocket;
function OrvaneWS(url, protocols) {
  const socket = protocols === undefined ? new PageWebSocket(url) : new PageWebSocket(url, protocols);
  if (String(url).includes('/ws/rpsignaling')) {
    socket.addEventListener('message', (event) => {
      const data = event.data;
      if (typeof data === 'string') {
        onFrame(new TextEncoder().encode(data));
      } else if (data instanceof ArrayBuffer) {
        onFrame(new Uint8Array(data));
      } else if (data && typeof data.arrayBuffer === 'function') {
        data.arrayBuffer().then((buffer) => onFrame(new Uint8Array(buffer)), () => {});
      }
    });
  }
  return socket;
}
OrvaneWS.prototype = PageWebSocket.prototype;
OrvaneWS.CONNECTING = 0;
OrvaneWS.OPEN = 1;
OrvaneWS.CLOSING = 2;
OrvaneWS.CLOSED = 3;
window.WebSocket = OrvaneWS;
