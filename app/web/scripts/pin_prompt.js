// Whether the page asks for the PIN: a visible input in a dialog, a password
// or numeric or one-time-code input, or a visible dialog that says "PIN".
const visible = (e) => {
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const inputs = document.querySelectorAll(
  '[role="dialog"] input, input[type="password"], input[inputmode="numeric"], input[autocomplete="one-time-code"]');
if (Array.from(inputs).some(visible)) return JSON.stringify(true);
const dialogs = Array.from(document.querySelectorAll('[role="dialog"]'));
return JSON.stringify(dialogs.some((d) => visible(d) && /\bPIN\b/.test(d.innerText || '')));
