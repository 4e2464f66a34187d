// Reads one encrypted chat's history on the web client: finds the chat's
// message list, scrolls back for older messages (up to `batch` of them, or
// until it meets the stretch imported before), walks forward once so every
// message renders in full, reads each message (text, pictures, link cards,
// map links, pinned places, reactions, side) and copies its pictures while
// their addresses are valid. Publishes its progress in window.__voImport and
// obeys window.__voImportStop; returns the result record as JSON text.
// Arguments: mode ("latest"/"earlier"), batch, covFrom and covTo (decimal
// texts of Unix ms; "0" and "-1" for none), prefix (the chat's message-ID
// prefix), mapHosts (JSON list of patterns, matched against a link's host and
// path, that mark a map link), placeMap (the map address for pinned places)
// and the waits and bounds (ms and counts).
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const MODE = mode;
const BATCH = batch;
const COV_FROM = BigInt(covFrom);
const COV_TO = BigInt(covTo);
const PREFIX = prefix;
const MAP_HOSTS = JSON.parse(mapHosts).map((p) => new RegExp(p, 'i'));
const PLACE_MAP = placeMap;
const NO_TIME_UP_TO = 1262304000000;  // the start of 2010 in Unix ms
const MAX_PICTURES = 6;
const MAX_LINK_PICTURES = 3;
const MAX_BYTES = 15 * 1024 * 1024;
const CHUNK = 32768;

window.__voImportStop = false;
const stopRequested = () => window.__voImportStop === true;
const stoppedResult = () => JSON.stringify({messages: [], stopped: true});
const report = (record) => { window.__voImport = record; };

// Message IDs carry the time in ms shifted left by 22 bits; 0 is no time.
const tsOf = (id) => {
  const dot = id.lastIndexOf('.');
  const tail = dot < 0 ? id : id.slice(dot + 1);
  try {
    const ts = Number(BigInt(tail) >> 22n);
    return ts > NO_TIME_UP_TO ? ts : 0;
  } catch (e) {
    return 0;
  }
};
const covered = (ts) => COV_FROM <= ts && ts <= COV_TO;

const messagesIn = (root) => Array.from(root.querySelectorAll('[data-message-id]'))
  .filter((e) => (e.getAttribute('data-message-id') || '').startsWith(PREFIX));
const findLog = () => {
  const main = document.querySelector('[role="main"]');
  return main ? main.querySelector('[role="log"]') : null;
};

// ---- step 1: the chat's message list ----
report({phase: 'finding'});
let log = null;
for (let i = 0; i < findTries; i++) {
  if (stopRequested()) return stoppedResult();
  const found = findLog();
  if (found && messagesIn(found).length > 0) {
    log = found;
    break;
  }
  await sleep(findInterval);
}
if (!log) return JSON.stringify({messages: [], error: 'no messages shown for this chat'});
await sleep(foundWait);

// ---- step 2: what scrolls ----
const scrolls = (e) => {
  if (e.scrollHeight - e.clientHeight <= 20) return false;
  const overflow = getComputedStyle(e).overflowY;
  return overflow === 'auto' || overflow === 'scroll';
};
let scroller = null;
for (let e = log; e && !scroller; e = e.parentElement) {
  if (scrolls(e)) scroller = e;
}
if (!scroller) {
  for (const e of log.querySelectorAll('*')) {
    if (scrolls(e) && (!scroller || e.scrollHeight > scroller.scrollHeight)) scroller = e;
  }
}

// ---- reading messages ----
const inToolbar = (e) => e.closest('[role="toolbar"]') !== null;
const inTextBlock = (e) => e.parentElement !== null && e.parentElement.closest('div[dir="auto"]') !== null;
const addressOf = (a) => a.getAttribute('href') || '';
const isWeb = (a) => /^http/i.test(addressOf(a));
const isPicture = (img) => {
  if (inToolbar(img)) return false;
  const r = img.getBoundingClientRect();
  return r.width >= 60 && r.height >= 60;
};
const picturesIn = (e) => Array.from(e.querySelectorAll('img')).filter(isPicture);
const referenceOf = (img) => ({src: img.currentSrc || img.src || '', width: img.naturalWidth, height: img.naturalHeight});

// Text nodes as they are, images as their alt text (emoji), line breaks as line feeds.
const textOf = (element) => {
  let out = '';
  for (const node of element.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) out += node.nodeValue;
    else if (node.nodeType === Node.ELEMENT_NODE) {
      if (node.tagName === 'IMG') out += node.getAttribute('alt') || '';
      else if (node.tagName === 'BR') out += '\n';
      else out += textOf(node);
    }
  }
  return out;
};
const visibleTexts = (e, selector) => Array.from(e.querySelectorAll(selector))
  .filter((s) => s.getClientRects().length > 0)
  .map((s) => textOf(s).trim()).filter((t) => t !== '');

const isMapAddress = (address) => {
  let url;
  try {
    url = new URL(address);
  } catch (e) {
    return false;
  }
  const where = url.host.toLowerCase() + url.pathname.toLowerCase();
  if (MAP_HOSTS.some((pattern) => pattern.test(where))) return true;
  if (address.toLowerCase().includes('/maps/')) return true;
  for (const key of ['q', 'll', 'center', 'query', 'daddr', 'destination']) {
    const value = url.searchParams.get(key);
    if (value && /^[0-9-]/.test(value)) return true;
  }
  return false;
};

const reactionsOf = (msg) => {
  const out = [];
  for (const button of msg.querySelectorAll('[role="button"][aria-label]')) {
    if (inToolbar(button)) continue;
    const count = parseInt(button.getAttribute('aria-label'), 10);
    if (!(count > 0)) continue;
    const emojis = Array.from(button.querySelectorAll('img'))
      .map((img) => img.getAttribute('alt') || '').filter((alt) => alt !== '');
    if (emojis.length > 0) out.push({emojis, count});
  }
  return out;
};

// From me when the message's parts lie nearer the list's right edge.
const sideOf = (msg) => {
  const list = log.getBoundingClientRect();
  let left = Infinity;
  let right = -Infinity;
  for (const e of msg.querySelectorAll('div[dir="auto"], img')) {
    if (inToolbar(e)) continue;
    const r = e.getBoundingClientRect();
    if (r.width < 20) continue;
    left = Math.min(left, r.left);
    right = Math.max(right, r.right);
  }
  if (left === Infinity) {
    const own = msg.getBoundingClientRect();
    return own.width > 0 && own.left + own.width / 2 > list.left + list.width / 2;
  }
  return list.right - right < left - list.left;
};

// A picture's copy as {data, mimeType, width, height}, or null.
const encode = async (ref) => {
  try {
    const src = ref.src;
    let data = null;
    let size = 0;
    let mimeType = 'image/jpeg';
    const comma = src.indexOf(',');
    if (src.startsWith('data:') && comma > 0) {
      const head = src.slice(5, comma);
      const semicolon = head.indexOf(';');
      const type = semicolon < 0 ? head : head.slice(0, semicolon);
      if (type !== '') mimeType = type;
      if (head.endsWith(';base64')) {
        data = src.slice(comma + 1);
        size = Math.floor(data.length * 3 / 4);
      }
    }
    if (data === null) {
      const response = await fetch(src);
      if (!response.ok) return null;
      const bytes = new Uint8Array(await response.arrayBuffer());
      size = bytes.length;
      if (size >= MAX_BYTES) return null;
      let binary = '';
      for (let i = 0; i < bytes.length; i += CHUNK) {
        binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
      }
      data = btoa(binary);
    }
    if (size >= MAX_BYTES) return null;
    let width = ref.width || 0;
    let height = ref.height || 0;
    if (!width || !height) {
      const img = new Image();
      img.src = 'data:' + mimeType + ';base64,' + data;
      await img.decode();
      width = img.naturalWidth;
      height = img.naturalHeight;
    }
    return {data, mimeType, width, height};
  } catch (e) {
    return null;
  }
};

const seen = new Map();  // domID → the fullest reading, in first-seen order
const skipped = new Set();
const reacted = new Map();
let oldestTs = Infinity;

const read = (msg) => {
  const id = msg.getAttribute('data-message-id');
  const ts = tsOf(id);
  if (ts > 0 && ts < oldestTs) oldestTs = ts;
  if (covered(ts)) {
    skipped.add(id);
    const reactions = reactionsOf(msg);
    if (reactions.length > 0 && !reacted.has(id)) reacted.set(id, {domID: id, fromMe: sideOf(msg), reactions});
    return;
  }
  const loose = (e) => !inToolbar(e) && !inTextBlock(e);
  const anchors = Array.from(msg.querySelectorAll('a[href]')).filter((a) => isWeb(a) && loose(a));
  const cards = anchors.filter((a) => a.querySelector('span[dir="auto"]') !== null);
  const maps = anchors.filter((a) => !cards.includes(a) && isMapAddress(addressOf(a)) && picturesIn(a).length > 0);
  const places = Array.from(msg.querySelectorAll('[role="button"]'))
    .filter((b) => !inToolbar(b) && picturesIn(b).length > 0 && b.querySelector('span[dir="auto"], div[dir="auto"]') !== null);
  const holders = [...cards, ...maps, ...places];
  const held = (e) => holders.some((h) => h !== e && h.contains(e));

  const blocks = Array.from(msg.querySelectorAll('div[dir="auto"]'))
    .filter((b) => !inTextBlock(b) && !inToolbar(b) && !held(b));
  const text = blocks.map((b) => textOf(b).trim()).filter((t) => t !== '').join('\n');

  const firstPicture = (e) => {
    const pictures = picturesIn(e);
    return pictures.length > 0 ? referenceOf(pictures[0]) : null;
  };
  const links = [];
  for (const card of cards) {
    const texts = visibleTexts(card, 'span[dir="auto"]');
    links.push({url: addressOf(card), title: texts[0] || '', description: texts[1] || '', image: firstPicture(card)});
  }
  for (const map of maps) {
    links.push({url: addressOf(map), title: (map.getAttribute('aria-label') || '').trim(), description: '',
                image: firstPicture(map)});
  }
  for (const place of places) {
    const lines = visibleTexts(place, 'span[dir="auto"], div[dir="auto"]');
    const address = lines.reduce((longest, line) => (line.length > longest.length ? line : longest), '');
    if (address === '') continue;
    links.push({url: PLACE_MAP + '?q=' + encodeURIComponent(address), title: address, description: '',
                image: firstPicture(place)});
  }
  const pictures = picturesIn(msg).filter((img) => !held(img)).map(referenceOf);
  const reactions = reactionsOf(msg);

  const fullness = text.length + 1000 * (pictures.length + links.length) + 10 * reactions.length;
  const old = seen.get(id);
  if (old && old.fullness >= fullness) return;
  seen.set(id, {
    domID: id,
    ts,
    fromMe: old ? old.fromMe : sideOf(msg),
    text,
    images: pictures.slice(0, MAX_PICTURES).map(encode),
    links: links.slice(0, MAX_LINK_PICTURES).map((l) => ({...l, image: l.image ? encode(l.image) : null})),
    reactions,
    fullness,
  });
};
const collect = () => {
  for (const msg of messagesIn(log)) read(msg);
};

// ---- step 3: scrolling back ----
const olderCount = () => {
  let n = 0;
  for (const e of seen.values()) if (e.ts < COV_FROM) n++;
  return n;
};
const enough = () => (MODE === 'earlier' ? olderCount() >= BATCH : seen.size >= BATCH);
const overlap = () => MODE === 'latest' && COV_TO >= 0n && oldestTs <= COV_TO;
const reportBack = () => report({phase: 'back', fresh: seen.size, older: olderCount(), skipped: skipped.size});

collect();
reportBack();
let reachedStart = !scroller;
let quiet = 0;
for (let round = 0; round < maxRounds && scroller && !enough() && !overlap(); round++) {
  if (stopRequested()) return stoppedResult();
  const before = seen.size + skipped.size;
  scroller.scrollTop = 0;
  let more = false;
  for (let waited = 0; waited < newsWait && !more; waited += newsInterval) {
    await sleep(newsInterval);
    collect();
    more = seen.size + skipped.size > before;
  }
  if (more) {
    await sleep(renderWait);
    collect();
  }
  reportBack();
  quiet = more ? 0 : quiet + 1;
  if (quiet >= quietRounds) {
    reachedStart = true;
    break;
  }
}

// ---- step 4: forward, so that every message renders in full ----
const loadingInView = () => {
  const view = scroller.getBoundingClientRect();
  for (const img of scroller.querySelectorAll('img')) {
    if (img.complete) continue;
    const r = img.getBoundingClientRect();
    if (r.bottom > view.top && r.top < view.bottom) return true;
  }
  return false;
};
const settle = async (ms) => {
  const began = performance.now();
  await sleep(settleFirst);
  while (performance.now() - began < ms && loadingInView()) await sleep(settleInterval);
  collect();
};
const firstInViewCovered = () => {
  const top = scroller.getBoundingClientRect().top;
  for (const msg of messagesIn(log)) {
    if (msg.getBoundingClientRect().bottom > top) return covered(tsOf(msg.getAttribute('data-message-id')));
  }
  return false;  // none in view counts as newer than everything
};
if (scroller) {
  scroller.scrollTop = 0;
  await settle(settleStart);
  for (let step = 0; step < maxSteps && scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 5; step++) {
    if (stopRequested()) return stoppedResult();
    if (MODE === 'earlier' && COV_TO >= 0n && firstInViewCovered()) break;
    scroller.scrollTop += 0.7 * scroller.clientHeight;
    await settle(settleStep);
    report({phase: 'forward', fresh: seen.size,
            fraction: (scroller.scrollTop + scroller.clientHeight) / scroller.scrollHeight});
  }
  await settle(settleEnd);
}

// ---- step 5: the pictures, then the result ----
const messages = [];
let position = 0;
for (const e of seen.values()) {
  if (stopRequested()) return stoppedResult();
  position++;
  report({phase: 'pictures', done: position, total: seen.size});
  const images = (await Promise.all(e.images)).filter((image) => image !== null);
  const links = [];
  for (const l of e.links) {
    links.push({url: l.url, title: l.title, description: l.description, image: l.image ? await l.image : null});
  }
  messages.push({domID: e.domID, fromMe: e.fromMe, text: e.text, images, links, reactions: e.reactions});
}
return JSON.stringify({messages, reachedStart, overlap: overlap(), reacted: Array.from(reacted.values())});
