// Starting the server as its users do (a child process that prints
// "READY <port>") and talking to it over loopback.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.js');

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'devserver-test-'));
}

// Starts server.js; resolves to { base, port, child, firstLine, stop() }.
export function startServer({ stateDir = tempDir(), args = ['--seed'] } = {}) {
  const child = spawn(process.execPath, [SERVER, '--state', stateDir, '--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`no READY line; stderr: ${stderr}`)), 10000);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}; stderr: ${stderr}`));
    });
    lines.once('line', (firstLine) => {
      clearTimeout(timer);
      const port = Number(/^READY (\d+)$/.exec(firstLine)?.[1]);
      const exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));
      resolve({
        base: `http://127.0.0.1:${port}`,
        port,
        child,
        firstLine,
        stateDir,
        exited,
        stderr: () => stderr,
        async stop() {
          if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
          return exited;
        },
      });
    });
  });
}

// One HTTP exchange on a fresh connection. Resolves to
// { status, statusMessage, headers, body (Buffer), text, json } or rejects
// when the connection fails before a whole answer arrived.
export function request(base, { method = 'GET', path: p = '/', headers = {}, body } = {}) {
  const url = new URL(p, base);
  let payload = body;
  const h = { ...headers };
  if (payload !== undefined && !Buffer.isBuffer(payload) && typeof payload !== 'string') {
    payload = JSON.stringify(payload);
    h['Content-Type'] ??= 'application/json';
  }
  if (payload !== undefined) h['Content-Length'] ??= Buffer.byteLength(payload);
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: h, agent: false }, (res) => {
      const chunks = [];
      const cutOff = () => reject(Object.assign(new Error('answer cut off'), { partial: Buffer.concat(chunks) }));
      res.on('data', (c) => chunks.push(c));
      res.on('error', cutOff);
      res.on('aborted', cutOff);
      res.on('end', () => {
        if (!res.complete) {
          cutOff();
          return;
        }
        const buf = Buffer.concat(chunks);
        resolve({
          status: res.statusCode,
          statusMessage: res.statusMessage,
          headers: res.headers,
          body: buf,
          text: buf.toString('utf8'),
          get json() { return JSON.parse(buf.toString('utf8')); },
        });
      });
    });
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// Shorthands for a server started by startServer.
export function client(server) {
  const call = (method, p, options = {}) => request(server.base, { method, path: p, ...options });
  const control = async (method, p, body) => {
    const res = await call(method, `/__test__${p}`, body === undefined ? {} : { body });
    if (res.status >= 400) throw new Error(`${method} ${p}: ${res.status} ${res.text}`);
    return res.status === 204 ? null : res.json;
  };
  return {
    call,
    control,
    async token(document, { user = 'alice', action = 'checkout', ...rest } = {}) {
      return (await control('POST', '/tokens', { document, user, action, ...rest })).token;
    },
    bearer: (token) => ({ Authorization: `Bearer ${token}` }),
    doc: (id) => control('GET', `/documents/${id}`),
    journal: async () => (await control('GET', '/journal')).entries,
  };
}

export const LOCK_BODY = [
  '<?xml version="1.0" encoding="utf-8"?>',
  '<D:lockinfo xmlns:D="DAV:">',
  '  <D:lockscope><D:exclusive/></D:lockscope>',
  '  <D:locktype><D:write/></D:locktype>',
  '  <D:owner>',
  '  <D:href>Dovrin</D:href>',
  '  </D:owner>',
  '</D:lockinfo>',
].join('\n');

export function lockTokenOf(xml) {
  return /<(?:\w+:)?locktoken>\s*<(?:\w+:)?href>([^<]+)<\/(?:\w+:)?href>/.exec(xml)?.[1] ?? null;
}

// A multipart/form-data body; parts are [name, value] or
// [name, { filename, contentType, content }], kept in the given order.
export function multipart(parts) {
  const boundary = `----devserver${Math.random().toString(16).slice(2)}`;
  const chunks = [];
  for (const [name, value] of parts) {
    chunks.push(Buffer.from(`--${boundary}\r\n`));
    if (typeof value === 'object') {
      chunks.push(Buffer.from(`Content-Disposition: form-data; name="${name}"; filename="${value.filename}"\r\n`
        + `Content-Type: ${value.contentType}\r\n\r\n`));
      chunks.push(Buffer.from(value.content));
    } else {
      chunks.push(Buffer.from(`Content-Disposition: form-data; name="${name}"\r\n\r\n${value}`));
    }
    chunks.push(Buffer.from('\r\n'));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(chunks), contentType: `multipart/form-data; boundary=${boundary}` };
}
