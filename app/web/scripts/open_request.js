// Opens the message request `path` from the web client's Requests list,
// trying its tabs from the last to the first when the link is not in view.
// Arguments: path, interval (ms between two looks).
const pause = () => new Promise((done) => setTimeout(done, interval));
const find = () => Array.from(document.querySelectorAll('a[href]')).find((a) => a.getAttribute('href') === path);
const look = async (times) => {
  for (let i = 0; i < times; i++) {
    const link = find();
    if (link) return link;
    await pause();
  }
  return null;
};
if (!location.pathname.startsWith('/messages/requests')) {
  history.pushState({}, '', '/messages/requests/');
  window.dispatchEvent(new PopStateEvent('popstate', { state: {} }));
}
for (let i = 0; i < 30 && !document.querySelector('[role="tab"]'); i++) await pause();
let link = await look(10);
if (!link) {
  const tabs = Array.from(document.querySelectorAll('[role="tab"]'));
  for (let i = tabs.length - 1; i >= 0 && !link; i--) {
    tabs[i].click();
    link = await look(24);
  }
}
if (!link) return JSON.stringify(false);
link.click();
for (let i = 0; i < 20 && location.pathname !== path; i++) await pause();
return JSON.stringify(true);
