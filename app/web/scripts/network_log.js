// Records the page's HTTP requests into window.__voNet and its WebSocket
// frames into window.__voWS, for a developer to read with a script of their
// own; the app never reads them. Page world, document start, top frame,
// ahead of the page's scripts. Every wrapped function behaves as before, and
// a failure while recording is swallowed.
(() => {
  if (window.__voNet) return;
  const net = [];
  const frames = [];
  window.__voNet = net;
  window.__voWS = frames;
  const cut = (s, n) => String(s).slice(0, n);
  // A URL-encoded form field of a text body; undefined when absent.
  const field = (body, name) => {
    if (typeof body !== 'string') return undefined;
    const v = new URLSearchParams(body).get(name);
    return v === null ? undefined : v;
  };
  const record = (url, body, text) => {
    try {
      const vars = field(body, 'variables');
      const has = typeof text === 'string' && text.length > 0;
      net.push({
        t: Date.now(),
        url: cut(url, 120),
        name: field(body, 'dv_api_req_friendly_name'),
        doc: field(body, 'doc_id'),
        vars: vars === undefined ? '' : cut(vars, 600),
        size: has ? text.length : -1,
        head: has ? cut(text, 300) : '',
      });
    } catch (e) {}
  };

  const fetchBefore = window.fetch;
  if (typeof fetchBefore === 'function') {
    window.fetch = function fetch(input, init) {
      const answer = fetchBefore.apply(this, arguments);
      try {
        const url = input && typeof input === 'object' && 'url' in input ? input.url : input;
        const body = init ? init.body : undefined;
        answer.then((response) => {
          try {
            response.clone().text().then((text) => record(url, body, text), () => {});
          } catch (e) {}
        }, () => {});
      } catch (e) {}
      return answer;
    };
  }

  const XHR = window.XMLHttpRequest;
  if (XHR) {
    const open = XHR.prototype.open;
    const send = XHR.prototype.send;
    XHR.prototype.open = function (method, url) {
      try { this.__voUrl = url; } catch (e) {}
      return open.apply(this, arguments);
    };
    XHR.prototype.send = function (body) {
      try {
        const xhr = this;
        xhr.addEventListener('load', () => {
          try {
            const text = xhr.responseType === '' || xhr.responseType === 'text' ? xhr.responseText : '';
            record(xhr.__voUrl, body, text);
          } catch (e) {}
        });
      } catch (e) {}
      return send.apply(this, arguments);
    };
  }

  const Socket = window.WebSocket;
  if (Socket) {
    const decoder = new TextDecoder('utf-8');
    const textOf = (data) => {
      try {
        if (typeof data === 'string') return data;
        if (data instanceof ArrayBuffer) return decoder.decode(new Uint8Array(data));
        if (ArrayBuffer.isView(data)) return decoder.decode(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
      } catch (e) {}
      return '';
    };
    const distinct = (text, pattern) => {
      const seen = [];
      for (const m of text.matchAll(pattern)) if (!seen.includes(m[1])) seen.push(m[1]);
      return seen;
    };
    const Wrapped = function WebSocket(url, protocols) {
      const socket = arguments.length > 1 ? new Socket(url, protocols) : new Socket(url);
      try {
        const where = String(url);
        const full = where.includes('/ws/keelson');
        const note = (dir, data) => {
          try {
            const text = textOf(data);
            const r = {
              t: Date.now(),
              dir,
              url: cut(where, 80),
              len: text.length,
              dbs: distinct(text, /database[\\"]*:\s*(\d+)/g),
              labels: distinct(text, /label[\\"]*:\s*[\\"]*(\d+)/g),
              head: text.slice(0, 200).replace(/[^\x20-\x7e]/g, '.'),
            };
            if (full) r.full = text;
            frames.push(r);
          } catch (e) {}
        };
        const sendBefore = socket.send;
        socket.send = function send(data) {
          note('out', data);
          return sendBefore.apply(socket, arguments);
        };
        socket.addEventListener('message', (event) => note('in', event.data));
      } catch (e) {}
      return socket;
    };
    Wrapped.prototype = Socket.prototype;
    [['CONNECTING', 0], ['OPEN', 1], ['CLOSING', 2], ['CLOSED', 3]].forEach(([k, v]) => {
      Object.defineProperty(Wrapped, k, { value: v, enumerable: true });
    });
    window.WebSocket = Wrapped;
  }
})();
