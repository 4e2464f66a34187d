// Reads the web client's chat list: the encrypted chats' rows (web ID, name,
// snippet, age, picture) and the number of distinct chats of every kind.
// Scrolls the list for more while fewer than `target` chats were seen, and
// puts the scroll position back. Leaves {found} in window.__voChatList for
// the progress script after each pass. Arguments: target, listTries,
// listInterval, settle, maxTurns, quietTurns, turnWait, recollectWait,
// finalWait (ms and counts).
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const TARGET = target;
const chatPath = /^\/messages\/(?:e2ee\/)?t\/\d+/;
const e2eeID = /^\/messages\/e2ee\/t\/(\d+)/;
const hrefOf = (a) => a.getAttribute('href') || '';

let grid = null;
for (let i = 0; i < listTries && !grid; i++) {
  const g = document.querySelector('[role="grid"]');
  if (g && g.querySelector('a[href^="/messages/"]')) grid = g;
  else await sleep(listInterval);
}
if (!grid) return JSON.stringify({rows: [], total: 0});
await sleep(settle);

// Text nodes, images' alt texts (emoji drawn as images) and child elements' texts, in order.
const textOf = (element) => {
  let out = '';
  for (const node of element.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) out += node.nodeValue;
    else if (node.nodeType === Node.ELEMENT_NODE) {
      if (node.tagName === 'IMG') out += node.getAttribute('alt') || '';
      else out += textOf(node);
    }
  }
  return out;
};
const all = new Set();
const readings = new Map();  // web ID → reading, in first-seen order
const fullness = (r) => [r.name, r.snippet, r.age, r.avatarURL].filter((v) => v !== '').length;
const collect = () => {
  for (const row of grid.querySelectorAll('[role="row"]')) {
    const first = row.querySelector('a[href^="/messages/"]');
    const chat = first && hrefOf(first).match(chatPath);
    if (chat) all.add(chat[0]);
    const link = row.querySelector('a[href^="/messages/e2ee/t/"]');
    if (!link) continue;
    const id = hrefOf(link).match(e2eeID);
    if (!id) continue;
    const texts = Array.from(link.querySelectorAll('span[dir="auto"]'))
      .map((s) => textOf(s).trim()).filter((t) => t !== '');
    const abbr = link.querySelector('abbr');
    const label = abbr ? abbr.getAttribute('aria-label') || '' : '';
    const img = link.querySelector('img');
    const reading = {
      webID: id[1],
      name: texts[0] || '',
      snippet: texts[1] || '',
      age: abbr ? (label !== '' ? label : abbr.textContent || '') : '',
      avatarURL: img ? img.src || '' : '',
    };
    const seen = readings.get(id[1]);
    if (!seen || fullness(reading) > fullness(seen)) readings.set(id[1], reading);
  }
  window.__voChatList = {found: all.size};
};
collect();

const scrolls = (e) => {
  if (e.scrollHeight - e.clientHeight <= 20) return false;
  const overflow = getComputedStyle(e).overflowY;
  return overflow === 'auto' || overflow === 'scroll';
};
let scroller = null;
for (const e of grid.querySelectorAll('*')) {
  if (scrolls(e) && (!scroller || e.scrollHeight > scroller.scrollHeight)) scroller = e;
}
for (let e = grid; !scroller && e; e = e.parentElement) {
  if (scrolls(e)) scroller = e;
}

if (scroller && all.size < TARGET) {
  const position = scroller.scrollTop;
  let quiet = 0;
  for (let turn = 0; turn < maxTurns && quiet < quietTurns && all.size < TARGET; turn++) {
    const count = all.size, height = scroller.scrollHeight;
    scroller.scrollTop = scroller.scrollHeight;
    await sleep(turnWait);
    collect();
    await sleep(recollectWait);
    collect();
    quiet = all.size === count && scroller.scrollHeight === height ? quiet + 1 : 0;
  }
  scroller.scrollTop = scroller.scrollHeight;
  await sleep(finalWait);
  collect();
  scroller.scrollTop = position;
}
return JSON.stringify({rows: Array.from(readings.values()), total: all.size});
