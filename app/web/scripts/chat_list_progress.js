// The number of chats the chat-list script has counted so far (0 before its first pass).
const list = window.__voChatList;
return JSON.stringify(list && list.found ? list.found : 0);
