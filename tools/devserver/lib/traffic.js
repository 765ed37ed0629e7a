// The journal of received requests and the injected faults. Both sit in front
// of the application, at the level of the HTTP server, so that a fault can hit
// any exchange and the journal sees every request as it arrived.

import fs from 'node:fs';
import zlib from 'node:zlib';

import {fingerprint} from './tokens.js';

const JOURNALED_HEADERS = [
  'accept', 'content-type', 'content-length', 'content-encoding', 'transfer-encoding',
  'authorization', 'cookie', 'proxy-authorization', 'x-sentry-auth', 'user-agent',
  'if', 'lock-token', 'timeout', 'depth', 'destination', 'overwrite',
  'tus-resumable', 'upload-length', 'upload-offset', 'upload-metadata',
];
const MAX_ENTRIES = 10000;

export function maskCredential(name, value) {
  if (name === 'x-sentry-auth') {
    return value.replace(/(sentry_key=)([^,\s]+)/, (_m, k, v) => `${k}<masked sha256:${fingerprint(v)}>`);
  }
  const m = /^(\w+)\s+(.*)$/.exec(value);
  if ((name === 'authorization' || name === 'proxy-authorization') && m) {
    return `${m[1]} <masked sha256:${fingerprint(m[2])}>`;
  }
  return `<masked sha256:${fingerprint(value)}>`;
}

export class Journal {
  constructor(file) {
    this.file = file;
    this.entries = [];
    this.seq = 0;
  }

  open(req) {
    const url = new URL(req.url, 'http://x');
    const headers = {};
    for (const name of JOURNALED_HEADERS) {
      const value = req.headers[name];
      if (value === undefined) continue;
      headers[name] = ['authorization', 'cookie', 'proxy-authorization', 'x-sentry-auth']
        .includes(name) ? maskCredential(name, String(value)) : value;
    }
    const entry = {
      seq: ++this.seq,
      time: new Date().toISOString(),
      method: req.method,
      path: url.pathname,
      query: url.search.slice(1),
      headers,
      user: null,
      bodySize: 0,
      status: null,
      responseHeaders: {},
      outcome: 'pending',
      durationMs: null,
    };
    Object.defineProperty(entry, 'started', { value: process.hrtime.bigint() });
    this.entries.push(entry);
    if (this.entries.length > MAX_ENTRIES) this.entries.shift();
    return entry;
  }

  close(entry, res, outcome) {
    if (entry.outcome !== 'pending') return;
    entry.outcome = outcome;
    entry.durationMs = Number(process.hrtime.bigint() - entry.started) / 1e6;
    if (res.headersSent) {
      entry.status = res.statusCode;
      for (const name of ['location', 'content-type', 'content-length', 'lock-token']) {
        const value = res.getHeader(name);
        if (value !== undefined) entry.responseHeaders[name] = String(value);
      }
    }
    fs.appendFileSync(this.file, `${JSON.stringify(entry)}\n`);
  }

  list(since = 0) {
    return this.entries.filter((e) => e.seq > since);
  }

  clear() {
    this.entries = [];
    fs.writeFileSync(this.file, '');
  }
}

// A fault rule: which requests it hits and what happens to them.
//   method     regular expression matched against the whole method (default any)
//   path       regular expression searched in the path, without query (default any)
//   times      how many matching requests it hits (default 1)
//   status, headers, body   answer with this instead of the server
//   bodyZeros  with status: the body is this many zero bytes instead
//   encoding   with status: "gzip" sends the body gzip-compressed, with Content-Encoding
//   drop       close the connection without an answer
//   cutResponseAfter  close the connection after this many bytes of the answer's body
//   cutRequestAfter   close the connection after this many bytes of the request's body
//   dripBytesPerSecond  send the answer's body at this rate, a few bytes at a time
//   delayMs    wait this long first
export class Faults {
  constructor() {
    this.rules = [];
    this.nextId = 1;
  }

  add(given) {
    const actions = ['status', 'drop', 'cutResponseAfter', 'cutRequestAfter', 'dripBytesPerSecond', 'delayMs']
      .filter((k) => given[k] !== undefined);
    if (actions.length === 0) throw new Error('A fault needs status, drop, cutResponseAfter, cutRequestAfter, dripBytesPerSecond or delayMs.');
    if (given.dripBytesPerSecond !== undefined && !(given.dripBytesPerSecond > 0)) throw new Error('dripBytesPerSecond must be above 0.');
    const exclusive = ['status', 'drop', 'cutResponseAfter', 'cutRequestAfter', 'dripBytesPerSecond'].filter((k) => given[k] !== undefined);
    if (exclusive.length > 1) throw new Error(`A fault can do one of ${exclusive.join(', ')}, not several.`);
    const rule = {
      id: this.nextId++,
      method: given.method ?? '.*',
      path: given.path ?? '',
      times: given.times ?? 1,
      hits: 0,
      status: given.status,
      headers: given.headers ?? {},
      body: given.body,
      bodyZeros: given.bodyZeros,
      encoding: given.encoding,
      drop: given.drop === true ? true : undefined,
      cutResponseAfter: given.cutResponseAfter,
      cutRequestAfter: given.cutRequestAfter,
      dripBytesPerSecond: given.dripBytesPerSecond,
      delayMs: given.delayMs,
    };
    if (rule.encoding !== undefined && rule.encoding !== 'gzip')
      throw new Error('The only encoding is gzip.');
    rule.methodRe = new RegExp(`^(?:${rule.method})$`, 'i');
    rule.pathRe = new RegExp(rule.path);
    this.rules.push(rule);
    return rule;
  }

  take(method, pathname) {
    const rule = this.rules.find((r) => r.hits < r.times && r.methodRe.test(method) && r.pathRe.test(pathname));
    if (!rule) return null;
    rule.hits += 1;
    return rule;
  }

  list() {
    return this.rules.map(({ methodRe, pathRe, ...r }) => ({ ...r, remaining: r.times - r.hits }));
  }

  clear() {
    this.rules = [];
  }
}

function cutResponse(res, limit) {
  let sent = 0;
  const write = res.write.bind(res);
  const end = res.end.bind(res);
  const pass = (chunk, encoding) => {
    if (chunk == null || typeof chunk === 'function') return true;
    const buf = Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk, typeof encoding === 'string' ? encoding : 'utf8');
    if (sent + buf.length < limit) {
      sent += buf.length;
      return write(buf);
    }
    const part = buf.subarray(0, limit - sent);
    sent = limit;
    if (part.length) write(part);
    else if (!res.headersSent) res.flushHeaders();
    // Let the bytes leave before the connection goes.
    setImmediate(() => res.socket?.destroy());
    return false;
  };
  res.write = (chunk, encoding, cb) => (sent >= limit ? false : pass(chunk, encoding, cb));
  res.end = (chunk, encoding, cb) => {
    if (sent < limit) {
      if (!res.headersSent && chunk == null) res.flushHeaders();
      pass(chunk, encoding);
    }
    if (sent < limit) return end();
    if (!res.headersSent) res.flushHeaders();
    setImmediate(() => res.socket?.destroy());
    return res;
  };
}

// Holds back what the handler writes and lets it out at `rate` bytes a second: ten portions a
// second, or one byte at a time below ten bytes a second. The answer ends once all went out.
function dripResponse(res, rate) {
  const write = res.write.bind(res);
  const end = res.end.bind(res);
  const pending = [];
  let ended = false;
  const interval = rate >= 10 ? 100 : 1000 / rate;
  const portion = rate >= 10 ? Math.max(1, Math.floor(rate / 10)) : 1;
  const timer = setInterval(() => {
    if (!res.headersSent) res.flushHeaders();
    let left = portion;
    while (left > 0 && pending.length > 0) {
      const head = pending[0];
      const part = head.subarray(0, left);
      if (part.length === head.length) pending.shift();
      else pending[0] = head.subarray(left);
      left -= part.length;
      write(part);
    }
    if (ended && pending.length === 0) {
      clearInterval(timer);
      end();
    }
  }, interval);
  res.on('close', () => clearInterval(timer));
  const hold = (chunk, encoding) => {
    if (chunk == null || typeof chunk === 'function') return;
    pending.push(Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk, typeof encoding === 'string' ? encoding : 'utf8'));
  };
  res.write = (chunk, encoding) => {
    hold(chunk, encoding);
    return true;
  };
  res.end = (chunk, encoding) => {
    hold(chunk, encoding);
    ended = true;
    return res;
  };
}

function cutRequest(req, limit) {
  let received = 0;
  const push = req.push.bind(req);
  req.push = (chunk, encoding) => {
    if (chunk === null) return push(chunk, encoding);
    if (received >= limit) return false;
    const rest = limit - received;
    received += chunk.length;
    if (chunk.length < rest) return push(chunk, encoding);
    if (rest > 0) push(chunk.subarray(0, rest));
    req.socket.destroy();
    return false;
  };
}

function countRequestBody(req, entry) {
  const push = req.push.bind(req);
  req.push = (chunk, encoding) => {
    if (chunk) entry.bodySize += chunk.length;
    return push(chunk, encoding);
  };
}

// Wraps the application's request handler with the journal and the faults.
// Requests for which isExempt(req, pathname) holds (the test controls) see
// neither.
export function instrument(app, journal, faults, isExempt) {
  return (req, res) => {
    const pathname = new URL(req.url, 'http://x').pathname;
    if (isExempt(req, pathname)) return app(req, res);

    // A connection cut by a fault or by the client must not take the
    // server down; the handlers see the failure on their own streams.
    req.on('error', () => {});
    res.on('error', () => {});
    const entry = journal.open(req);
    req.journalEntry = entry;
    countRequestBody(req, entry);
    res.on('finish', () => journal.close(entry, res, 'answered'));
    res.on('close', () => journal.close(entry, res, 'connection closed'));

    const rule = faults.take(req.method, pathname);
    if (!rule) return app(req, res);
    entry.fault = rule.id;

    const act = () => {
      if (rule.drop) {
        journal.close(entry, res, 'dropped');
        req.socket.destroy();
      } else if (rule.status !== undefined) {
        let body = rule.bodyZeros !== undefined ?
            Buffer.alloc(rule.bodyZeros) :
            Buffer.from(
                rule.body === undefined           ? '' :
                    typeof rule.body === 'string' ? rule.body :
                                                    JSON.stringify(rule.body));
        const coding = {};
        if (rule.encoding === 'gzip') {
          body = zlib.gzipSync(body);
          coding['Content-Encoding'] = 'gzip';
        }
        res.writeHead(rule.status, {'Content-Length': body.length, ...coding, ...rule.headers});
        res.end(body);
      } else {
        if (rule.cutResponseAfter !== undefined) cutResponse(res, rule.cutResponseAfter);
        if (rule.cutRequestAfter !== undefined) cutRequest(req, rule.cutRequestAfter);
        if (rule.dripBytesPerSecond !== undefined) dripResponse(res, rule.dripBytesPerSecond);
        app(req, res);
      }
    };
    if (rule.delayMs) setTimeout(act, rule.delayMs);
    else act();
  };
}
