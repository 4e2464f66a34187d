// Leaves the open encrypted chat by clicking the first plain chat's link.
const link = document.querySelector('a[href^="/messages/t/"]');
if (link) link.click();
return JSON.stringify('');
