// Opens the encrypted chat `webID` and reads its one member's user ID from
// the chat's header: the links of the main area outside its message log, so
// that a profile link inside a message never counts. Several IDs (a group)
// or none give "". Arguments: webID (decimal digits), turns, interval (ms).
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const wanted = '/messages/e2ee/t/' + webID + '/';
const link = Array.from(document.querySelectorAll('a[href]')).find((a) => a.getAttribute('href') === wanted);
if (!link) return JSON.stringify('');
link.click();
const profile = /^\/(\d{5,})\/?$/;
const idOf = (href) => {
  const direct = href.match(profile);
  if (direct) return direct[1];
  let url;
  try {
    url = new URL(href, location.href);
  } catch (e) {
    return null;
  }
  if (!url.pathname.endsWith('/profile.php')) return null;
  const id = url.searchParams.get('id');
  return id && /^\d+$/.test(id) ? id : null;
};
for (let turn = 0; turn < turns; turn++) {
  await sleep(interval);
  if (!location.pathname.includes(webID)) continue;
  const main = document.querySelector('[role="main"]');
  if (!main) continue;
  const ids = new Set();
  for (const a of main.querySelectorAll('a[href]')) {
    if (a.closest('[role="log"]')) continue;
    const id = idOf(a.getAttribute('href'));
    if (id) ids.add(id);
  }
  if (ids.size === 1) return JSON.stringify(ids.values().next().value);
  if (ids.size > 1) return JSON.stringify('');
}
return JSON.stringify('');
