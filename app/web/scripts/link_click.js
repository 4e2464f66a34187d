// Clicks the first link whose href is exactly `path`; whether there was one.
const link = Array.from(document.querySelectorAll('a[href]')).find((a) => a.getAttribute('href') === path);
if (!link) return JSON.stringify(false);
link.click();
return JSON.stringify(true);
