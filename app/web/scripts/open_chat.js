// Opens a chat for the restore: the first encrypted chat's link outside the
// main area, else the first chat's. Arguments: attempts, interval (ms).
const outsideMain = (selector) =>
  Array.from(document.querySelectorAll(selector)).find((a) => !a.closest('[role="main"]'));
for (let i = 0; i < attempts; i++) {
  const link = outsideMain('a[href^="/messages/e2ee/t/"]') || outsideMain('a[href^="/messages/t/"]');
  if (link) {
    link.click();
    return JSON.stringify(true);
  }
  if (i + 1 < attempts) await new Promise((done) => setTimeout(done, interval));
}
return JSON.stringify(false);
