// Page capture, the body of a messaging script (post(body) reaches the app's
// "orvaneCapture" handler with the token) run at document start in every
// frame of the page's own world. It wraps the page's fetch, XMLHttpRequest,
// WebSocket, workers, WebAssembly and Web Crypto and posts one entry per
// event; every wrapped function behaves as before (results and errors pass
// through unchanged) and a failure of the capture itself is ignored.
//
// Secrets are redacted as they are recorded: the value of a header, form
// field or JSON member whose name holds one of SECRET_NAMES, or is one of
// SECRET_KEYS, is written as {text: "[redacted]", len: its length}; the value
// of such a query parameter in an address (of a request, a socket, a worker,
// the frame) as "[redacted]"; Web Crypto key material as {len}.
//
// SECRET_KEYS, the lower-case names the program's log redaction knows (form
// tokens, their header, session cookies), is declared by the app ahead of
// this script.
const LIMIT = 8 * 1024 * 1024;
const CRYPTO_LIMIT = 256 * 1024;
// Marks of a name whose value is a cookie, a credential, a token, a secret or a session.
const SECRET_NAMES = ['cookie', 'authorization', 'token', 'secret', 'session', 'sessid', 'passw', 'csrf', 'xsrf',
  'credential'];

// The page may replace these later; the capture keeps the originals.
const apply = Reflect.apply;
const construct = Reflect.construct;
const dateNow = Date.now;
const stringify = JSON.stringify;
const parse = JSON.parse;
const toBase64 = window.btoa;
const fromCharCode = String.fromCharCode;
const NativeHeaders = window.Headers;
const NativeBlob = window.Blob;
const NativeFormData = window.FormData;
const NativeSearchParams = window.URLSearchParams;
const NativeRequest = window.Request;
const NativeResponse = window.Response;
const NativeDecoder = window.TextDecoder;

// ---- redaction ----

const isSecret = (name) => {
  const lower = String(name).toLowerCase();
  return SECRET_KEYS.includes(lower) || SECRET_NAMES.some((mark) => lower.includes(mark));
};
const decodedName = (name) => {
  try {
    return decodeURIComponent(name.replace(/\+/g, ' '));
  } catch (e) {
    return name;
  }
};
// "a=1&b=2" with the value of every secret parameter replaced.
const redactParams = (params) => params.split('&').map((param) => {
  const eq = param.indexOf('=');
  if (eq < 0 || !isSecret(decodedName(param.slice(0, eq)))) return param;
  return param.slice(0, eq + 1) + '[redacted]';
}).join('&');
// The address with the value of every secret parameter of its query and of
// its fragment replaced; the rest of its text stays as it was.
const redactURL = (url) => {
  const text = String(url);
  const hash = text.indexOf('#');
  const end = hash < 0 ? text.length : hash;
  const question = text.indexOf('?');
  const start = question >= 0 && question < end ? question : -1;
  let out = start < 0 ? text.slice(0, end) : text.slice(0, start + 1) + redactParams(text.slice(start + 1, end));
  if (hash >= 0) out += '#' + redactParams(text.slice(hash + 1));
  return out;
};

let seq = 0;
const frame = redactURL(location.href).slice(0, 200);
const next = () => ++seq;
const emit = (entry) => {
  try {
    entry.seq = next();
    entry.t = apply(dateNow, Date, []);
    entry.frame = frame;
    if (typeof entry.url === 'string') entry.url = redactURL(entry.url);
    post(entry);
  } catch (e) {}
};
emit({kind: 'page'});
const errorText = (e) => {
  try {
    return String(e);
  } catch (x) {
    return 'error';
  }
};
const lengthOf = (value) => {
  if (typeof value === 'string') return value.length;
  if (NativeBlob && value instanceof NativeBlob) return value.size;
  const text = stringify(value);
  return text === undefined ? String(value).length : text.length;
};
const redacted = (value) => ({text: '[redacted]', len: lengthOf(value)});

// A parsed JSON value with secret members redacted, and whether any was.
const redactJSON = (value, depth) => {
  if (depth > 200 || value === null || typeof value !== 'object') return [value, false];
  let any = false;
  if (Array.isArray(value)) {
    const out = value.map((v) => {
      const [r, changed] = redactJSON(v, depth + 1);
      any = any || changed;
      return r;
    });
    return [out, any];
  }
  const out = {};
  for (const key of Object.keys(value)) {
    if (isSecret(key)) {
      out[key] = redacted(value[key]);
      any = true;
    } else {
      const [r, changed] = redactJSON(value[key], depth + 1);
      out[key] = r;
      any = any || changed;
    }
  }
  return [out, any];
};

// Form fields as [name, value] pairs, secret values redacted.
const formPairs = (pairs, limit) =>
  pairs.map(([name, value]) => [name, isSecret(name) ? redacted(value) : typeof value === 'string' ? value.slice(0, limit) : value]);

// A text as recorded: {text, len}; a JSON text with secret members redacted in
// its text; a URL-encoded form with a secret field as {form} like form data.
const encodeText = (text, limit) => {
  const start = text.trimStart()[0];
  if (start === '{' || start === '[') {
    let parsed;
    let isJSON = true;
    try {
      parsed = parse(text);
    } catch (e) {
      isJSON = false;
    }
    if (isJSON) {
      const [value, changed] = redactJSON(parsed, 0);
      if (changed) return {text: stringify(value).slice(0, limit), len: text.length};
    }
  } else if (text.includes('=') && !/\s/.test(text)) {
    const pairs = Array.from(new NativeSearchParams(text));
    if (pairs.some(([name]) => isSecret(name))) return {form: formPairs(pairs, limit)};
  }
  return {text: text.slice(0, limit), len: text.length};
};

// ---- encodings ----

const viewOf = (value) => {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return null;
};
const base64 = (bytes) => {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += apply(fromCharCode, String, bytes.subarray(i, i + 0x8000));
  return apply(toBase64, window, [binary]);
};
// Bytes as {b64, len}; bytes that are a UTF-8 text holding a secret are recorded as that text, redacted.
const encodeBytes = (bytes, limit) => {
  if (bytes.length <= limit && NativeDecoder) {
    let text = null;
    try {
      text = new NativeDecoder('utf-8', {fatal: true}).decode(bytes);
    } catch (e) {}
    if (text !== null) {
      const asText = encodeText(text, limit);
      if (asText.form || asText.text !== text.slice(0, limit)) return asText;
    }
  }
  return {b64: base64(bytes.subarray(0, limit)), len: bytes.length};
};
// Every kind that needs no reading, at once.
const encodeNow = (value, limit) => {
  if (value === null || value === undefined) return null;
  if (typeof value === 'string') return encodeText(value, limit);
  if (NativeSearchParams && value instanceof NativeSearchParams) return encodeText(String(value), limit);
  const bytes = viewOf(value);
  if (bytes) return encodeBytes(bytes, limit);
  return {other: String(value).slice(0, 200)};
};
// A promise of the encoding; buffers are copied before this returns.
const encode = (value, limit = LIMIT) => {
  try {
    if (NativeBlob && value instanceof NativeBlob) {
      return value.arrayBuffer().then((b) => encodeBytes(new Uint8Array(b), limit), (e) => ({error: errorText(e)}));
    }
    if (NativeFormData && value instanceof NativeFormData) {
      const pairs = Array.from(value.entries());
      return Promise.all(pairs.map(([name, v]) => (isSecret(name) ? redacted(v) : typeof v === 'string' ? v : encode(v, limit))))
        .then((values) => ({form: pairs.map(([name], i) => [name, values[i]])}), (e) => ({error: errorText(e)}));
    }
    return Promise.resolve(encodeNow(value, limit));
  } catch (e) {
    return Promise.resolve({error: errorText(e)});
  }
};
const encodeOrError = (value, limit = LIMIT) => {
  try {
    return encodeNow(value, limit);
  } catch (e) {
    return {error: errorText(e)};
  }
};

// Header names and values as the platform's header list normalises them; none when there are none.
const headersOf = (init) => {
  if (init === undefined || init === null) return undefined;
  try {
    const out = {};
    let any = false;
    new NativeHeaders(init).forEach((value, name) => {
      out[name] = isSecret(name) ? redacted(value) : value;
      any = true;
    });
    return any ? out : undefined;
  } catch (e) {
    return undefined;
  }
};
const recordedHeaders = (list) => {
  const out = {};
  for (const name of Object.keys(list)) out[name] = isSecret(name) ? redacted(list[name]) : list[name];
  return out;
};

// ---- fetch ----

const pageFetch = window.fetch;
if (typeof pageFetch === 'function') {
  const TEXT_TYPES = /json|text|javascript|xml|x-www-form-urlencoded/;
  window.fetch = function fetch(input, init) {
    const self = this;
    const args = arguments;
    const id = next();
    let url = '';
    let method = 'GET';
    let headers;
    let body = Promise.resolve(null);
    try {
      const isRequest = NativeRequest && input instanceof NativeRequest;
      url = isRequest ? input.url : String(input);
      method = init && init.method !== undefined ? String(init.method) : isRequest ? input.method : 'GET';
      headers = headersOf(init && init.headers !== undefined ? init.headers : isRequest ? input.headers : undefined);
      if (init && init.body !== undefined && init.body !== null) {
        body = encode(init.body);
      } else if (isRequest) {
        body = input.clone().arrayBuffer().then((b) => encodeBytes(new Uint8Array(b), LIMIT), (e) => ({error: errorText(e)}));
      }
    } catch (e) {
      body = Promise.resolve({error: errorText(e)});
    }
    return body.then((encoded) => {
      emit({kind: 'fetch', id, method, url, headers, body: encoded});
      let call;
      try {
        call = apply(pageFetch, self, args);
      } catch (error) {
        call = Promise.reject(error);
      }
      return call.then(
        (response) => {
          try {
            const type = response.headers.get('content-type') || '';
            const copy = response.clone();
            const read = TEXT_TYPES.test(type) ? copy.text() : copy.arrayBuffer();
            read.then(
              (data) => emit({kind: 'fetchResponse', id, url, status: response.status, type,
                headers: headersOf(response.headers), body: encodeOrError(data)}),
              (e) => emit({kind: 'fetchResponse', id, url, status: response.status, error: errorText(e)}));
          } catch (e) {
            emit({kind: 'fetchResponse', id, url, status: response.status, error: errorText(e)});
          }
          return response;
        },
        (error) => {
          emit({kind: 'fetchError', id, url, error: errorText(error)});
          throw error;
        });
    });
  };
}

// ---- XMLHttpRequest ----

const PageXHR = window.XMLHttpRequest;
if (typeof PageXHR === 'function') {
  const proto = PageXHR.prototype;
  const requests = new WeakMap();
  const pageOpen = proto.open;
  const pageSetHeader = proto.setRequestHeader;
  const pageSend = proto.send;
  proto.open = function open(method, url) {
    const result = apply(pageOpen, this, arguments);
    try {
      requests.set(this, {id: next(), method: String(method), url: String(url), headers: {}});
    } catch (e) {}
    return result;
  };
  proto.setRequestHeader = function setRequestHeader(name, value) {
    const result = apply(pageSetHeader, this, arguments);
    try {
      const request = requests.get(this);
      if (request) request.headers[String(name)] = String(value);
    } catch (e) {}
    return result;
  };
  proto.send = function send(body) {
    let request;
    let encoded;
    try {
      request = requests.get(this);
      if (!request) {
        // Opened before the capture started: no method, address or headers.
        request = {id: next(), headers: {}};
        requests.set(this, request);
      }
      encoded = encode(body);
    } catch (e) {}
    const result = apply(pageSend, this, arguments);
    if (!request || !encoded) return result;
    try {
      const xhr = this;
      encoded.then((data) => emit({kind: 'xhr', id: request.id, method: request.method, url: request.url,
        headers: recordedHeaders(request.headers), body: data}));
      xhr.addEventListener('loadend', () => {
        try {
          const type = xhr.getResponseHeader('content-type');
          let response;
          if (xhr.responseType === '' || xhr.responseType === 'text') {
            response = xhr.responseText;
          } else if (xhr.responseType === 'json') {
            response = stringify(xhr.response);
          } else {
            response = xhr.response;
          }
          encode(response).then((data) => emit({kind: 'xhrResponse', id: request.id, url: request.url,
            status: xhr.status, type, body: data}));
        } catch (e) {}
      }, {once: true});
    } catch (e) {}
    return result;
  };
}

// ---- constructors ----

// A wrapper of the constructor `Native` that runs `made(object, args)` after
// each construction (or `before(args)` ahead of it) and looks like it to the page.
const wrapConstructor = (Native, made, before) => {
  const Wrapped = function () {
    if (!new.target) return apply(Native, this, arguments);
    if (before) {
      try {
        before(arguments);
      } catch (e) {}
    }
    const object = construct(Native, arguments, new.target);
    if (made) {
      try {
        made(object, arguments);
      } catch (e) {}
    }
    return object;
  };
  try {
    Object.defineProperty(Wrapped, 'name', {value: Native.name});
    Object.defineProperty(Wrapped, 'length', {value: Native.length});
    Object.setPrototypeOf(Wrapped, Native);
    Wrapped.prototype = Native.prototype;
    Object.defineProperty(Native.prototype, 'constructor', {value: Wrapped, writable: true, configurable: true});
  } catch (e) {}
  return Wrapped;
};

// ---- WebSocket ----

const PageWebSocket = window.WebSocket;
if (typeof PageWebSocket === 'function') {
  const sockets = new WeakMap();
  const pageSocketSend = PageWebSocket.prototype.send;
  PageWebSocket.prototype.send = function send(data) {
    const result = apply(pageSocketSend, this, arguments);
    try {
      const socket = sockets.get(this);
      if (socket) encode(data).then((encoded) => emit({kind: 'wsOut', id: socket.id, url: socket.url, data: encoded}));
    } catch (e) {}
    return result;
  };
  window.WebSocket = wrapConstructor(PageWebSocket, (ws, args) => {
    const socket = {id: next(), url: String(ws.url)};
    sockets.set(ws, socket);
    emit({kind: 'ws', id: socket.id, url: socket.url, protocols: args[1]});
    ws.addEventListener('message', (event) => {
      try {
        encode(event.data).then((data) => emit({kind: 'wsIn', id: socket.id, url: socket.url, data}));
      } catch (e) {}
    });
    ws.addEventListener('close', (event) => emit({kind: 'wsClose', id: socket.id, url: socket.url, code: event.code}));
  });
}

// ---- workers ----

for (const type of ['Worker', 'SharedWorker']) {
  const PageWorker = window[type];
  if (typeof PageWorker !== 'function') continue;
  window[type] = wrapConstructor(PageWorker, null, (args) => {
    const entry = {kind: 'worker', type, url: String(args[0])};
    if (args.length > 1) {
      const options = args[1];
      if (options !== null && typeof options === 'object') {
        try {
          entry.options = parse(stringify(options));
        } catch (e) {
          entry.options = String(options);
        }
      } else {
        entry.options = String(options);
      }
    }
    emit(entry);
  });
}

// ---- WebAssembly ----

const wasm = window.WebAssembly;
if (wasm) {
  const Module = wasm.Module;
  for (const how of ['instantiate', 'compile']) {
    const pageCall = wasm[how];
    if (typeof pageCall !== 'function') continue;
    wasm[how] = function (source) {
      try {
        if (!(how === 'instantiate' && Module && source instanceof Module)) {
          encode(source).then((module) => emit({kind: 'wasm', how, module}));
        }
      } catch (e) {}
      return apply(pageCall, this, arguments);
    };
  }
  for (const how of ['instantiateStreaming', 'compileStreaming']) {
    const pageCall = wasm[how];
    if (typeof pageCall !== 'function') continue;
    wasm[how] = function (source) {
      try {
        const record = (response, copy) => {
          emit({kind: 'wasm', how, url: String(response.url)});
          copy.arrayBuffer().then((b) => emit({kind: 'wasm', how, module: encodeBytes(new Uint8Array(b), LIMIT)}), () => {});
        };
        if (NativeResponse && source instanceof NativeResponse) {
          // Copied before the page's call starts reading it.
          const copy = source.clone();
          Promise.resolve().then(() => record(source, copy));
        } else {
          Promise.resolve(source).then((response) => record(response, response.clone())).catch(() => {});
        }
      } catch (e) {}
      return apply(pageCall, this, arguments);
    };
  }
}

// ---- Web Crypto ----

const subtle = window.crypto && window.crypto.subtle;
if (subtle) {
  const NativeKey = window.CryptoKey;
  const keys = new WeakMap();
  let keyCount = 0;
  const describe = (value, depth) => {
    if (depth > 20) return String(value);
    if (NativeKey && value instanceof NativeKey) {
      let number = keys.get(value);
      if (!number) {
        number = ++keyCount;
        keys.set(value, number);
      }
      return {key: number, type: value.type, algorithm: describe(value.algorithm, depth + 1),
        extractable: value.extractable, usages: Array.from(value.usages)};
    }
    const bytes = viewOf(value);
    if (bytes) return encodeBytes(bytes, CRYPTO_LIMIT);
    if (Array.isArray(value)) return value.map((v) => describe(v, depth + 1));
    if (value !== null && typeof value === 'object') {
      if ('publicKey' in value && 'privateKey' in value) {
        return {publicKey: describe(value.publicKey, depth + 1), privateKey: describe(value.privateKey, depth + 1)};
      }
      const out = {};
      for (const key of Object.keys(value)) out[key] = describe(value[key], depth + 1);
      return out;
    }
    return value;
  };
  // Key material (raw bytes or a JSON Web Key) is written as its length only.
  const material = (value) => {
    const bytes = viewOf(value);
    if (bytes) return {len: bytes.length};
    const text = stringify(value);
    return {len: text === undefined ? 0 : text.length};
  };
  // Where each method takes or gives key material.
  const MATERIAL_ARGS = {importKey: 1, unwrapKey: 1};
  const MATERIAL_RESULTS = {exportKey: true, deriveBits: true, wrapKey: true};
  const methods = ['importKey', 'exportKey', 'generateKey', 'deriveKey', 'deriveBits', 'encrypt', 'decrypt', 'sign',
    'verify', 'digest', 'wrapKey', 'unwrapKey'];
  const target = window.SubtleCrypto ? window.SubtleCrypto.prototype : subtle;
  for (const method of methods) {
    const pageCall = target[method];
    if (typeof pageCall !== 'function') continue;
    target[method] = function () {
      let stack = '';
      try {
        stack = String(new Error().stack || '').split('\n').slice(1, 6).join(' | ');
      } catch (e) {}
      const result = apply(pageCall, this, arguments);
      try {
        const args = Array.from(arguments).map((arg, i) =>
          MATERIAL_ARGS[method] === i ? material(arg) : describe(arg, 0));
        Promise.resolve(result).then(
          (value) => (MATERIAL_RESULTS[method] ? material(value) : describe(value, 0)),
          (error) => ({error: errorText(error)}))
          .then((described) => emit({kind: 'crypto', method, args, result: described, stack}))
          .catch(() => {});
      } catch (e) {}
      return result;
    };
  }
}

