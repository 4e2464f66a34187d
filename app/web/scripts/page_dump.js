// The page's element tree as JSON text: {url, title, nodes}, the nodes in
// document order from the body (depth 0), one record for each element with a
// role, an aria-label, a link's href, a data-testid or own text that is not
// blank. The walk stops once more than 3000 records exist. Runs in the app's
// isolated world (sharing the page's document), as a function body.
const collapse = (s) => (s || '').replace(/\s+/g, ' ').trim();
const nodes = [];
const stack = document.body ? [[document.body, 0]] : [];
while (stack.length > 0 && nodes.length <= 3000) {
  const [el, d] = stack.pop();
  const t = el.tagName.toLowerCase();
  const role = el.getAttribute('role');
  const label = el.getAttribute('aria-label');
  const href = t === 'a' ? el.getAttribute('href') : null;
  const testid = el.getAttribute('data-testid');
  const own = [];
  for (const c of el.childNodes) if (c.nodeType === Node.TEXT_NODE) own.push(c.nodeValue);
  const text = collapse(own.join(' ')).slice(0, 60);
  if (role !== null || label !== null || href !== null || testid !== null || text !== '') {
    const r = { d, t, role, aria: collapse(label).slice(0, 80), href, testid, dir: el.getAttribute('dir'), text };
    if (t === 'img') r.img = collapse(el.getAttribute('alt')).slice(0, 40);
    nodes.push(r);
  }
  for (let i = el.children.length - 1; i >= 0; i--) stack.push([el.children[i], d + 1]);
}
return JSON.stringify({ url: location.href, title: document.title, nodes });
