// Clicks the incoming-call dialog's button that the call hook marked with
// `index` (argument). Whether it was there.
const button = document.querySelector('[data-orvane-call-button="' + String(Math.trunc(index)) + '"]');
if (!button) return JSON.stringify(false);
button.click();
return JSON.stringify(true);
