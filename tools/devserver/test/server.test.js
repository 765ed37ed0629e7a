// Starting, stopping and restarting the server, its state directory, and the
// page that lists the documents.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { decodeJwt } from 'jose';
import { startServer, client, tempDir, LOCK_BODY } from '../test-support/helpers.js';

test('prints READY <port> first, seeds an empty state directory, stops on SIGTERM and SIGINT', async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const server = await startServer();
    assert.match(server.firstLine, /^READY [1-9]\d*$/);
    const { documents } = await client(server).control('GET', '/documents');
    assert.deepEqual(documents.map((d) => d.filename), ['Bericht.docx', 'Notizen.txt', 'Protokoll.odt', 'Vertrag Müller.docx']);
    assert.deepEqual([...new Set(documents.map((d) => d.kind))].sort(), ['form', 'json']);
    server.child.kill(signal);
    assert.deepEqual(await server.exited, { code: 0, signal: null }, signal);
  }
});

test('a restart keeps documents, checkouts and the secret, and drops locks', async () => {
  const stateDir = tempDir();
  let server = await startServer({ stateDir });
  let c = client(server);
  const token = await c.token('doc-1');
  const api = { ...c.bearer(token), Accept: 'application/json' };
  assert.equal((await c.call('POST', '/docs/doc-1/checkout', { headers: api })).status, 204);
  assert.equal((await c.call('POST', '/docs/doc-1/lock', { headers: api })).status, 200);
  const dav = c.bearer(await c.token('doc-2'));
  const locked = await c.call('LOCK', '/docs/doc-2', { headers: { ...dav, Timeout: 'Second-600' }, body: LOCK_BODY });
  assert.equal(locked.status, 200);
  assert.ok(fs.readdirSync(path.join(stateDir, 'documents')).some((f) => f.endsWith('.nephelemeta')));
  await c.control('PUT', '/documents/doc-3/content', 'changed');
  await server.stop();

  server = await startServer({ stateDir });
  c = client(server);
  const { documents } = await c.control('GET', '/documents');
  assert.equal(documents.length, 4, '--seed adds nothing to a used state directory');
  const byId = Object.fromEntries(documents.map((d) => [d.id, d]));
  assert.equal(byId['doc-1'].checkedOutBy, 'alice');
  assert.equal(byId['doc-1'].jsonLock, null);
  assert.deepEqual(byId['doc-2'].webdavLocks, []);
  assert.equal((await c.call('GET', '/__test__/documents/doc-3/content')).text, 'changed');
  // The old token still verifies: its port differs, its signature does not.
  const res = await c.call('GET', '/docs/doc-1/@@download', { headers: { ...c.bearer(token), Accept: '*/*' } });
  assert.equal(res.status, 200);
  await server.stop();
});

test('refuses to start without a state directory', async () => {
  await assert.rejects(startServer({ stateDir: '' }), /exited with 2/);
});

test('the page lists documents with Edit and View links and switches the kind', async () => {
  const server = await startServer();
  const c = client(server);
  const page = await c.call('GET', '/?user=erika');
  assert.equal(page.status, 200);
  const links = [...page.text.matchAll(/<a class="(\w[\w-]*)" href="dv:([^"]+)">/g)].map((m) => [m[1], decodeJwt(m[2])]);
  const forDoc1 = links.filter(([, claims]) => claims.documents.includes('doc-1'));
  const actions = Object.fromEntries(forDoc1.map(([cls, claims]) => [cls, claims.action]));
  assert.deepEqual(actions, { edit: 'checkout', view: 'view', attach: 'attach', 'attach-links': 'attach', oneoffixx: 'oneoffixx', docugate: 'docugate' });
  assert.ok(forDoc1.every(([, claims]) => claims.sub === 'erika'));
  const edit = page.text.match(/class="edit" href="dv:([^"]+)"/)[1];
  const meta = await c.call('POST', '/api/metadata', { headers: { ...c.bearer(edit), Accept: 'application/json' }, body: ['doc-1'] });
  assert.equal(meta.status, 200, 'the Edit link carries a valid token');

  const set = await c.call('POST', '/documents/doc-1/kind', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'kind=form',
  });
  assert.equal(set.status, 303);
  assert.equal((await c.doc('doc-1')).kind, 'form');
  const [payload] = (await c.call('POST', '/api/metadata', { headers: { ...c.bearer(edit), Accept: 'application/json' }, body: ['doc-1'] })).json;
  assert.ok(payload['upload-form'] && !payload.upload);

  const created = await c.call('POST', '/documents', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'title=Neu&filename=Neu.docx&kind=form',
  });
  assert.equal(created.status, 303);
  const doc = (await c.control('GET', '/documents')).documents.find((d) => d.filename === 'Neu.docx');
  assert.equal(doc.kind, 'form');
  assert.equal(doc.contentType, 'application/vnd.openxmlformats-officedocument.wordprocessingml.document');
  const content = (await c.call('GET', `/__test__/documents/${doc.id}/content`)).body;
  assert.equal(content.subarray(0, 4).toString('latin1'), 'PK\x03\x04', 'an empty but valid .docx');
  await server.stop();
});

test('requests that strict servers refuse: a post without length, an Accept that does not fit', async () => {
  const server = await startServer();
  const c = client(server);
  const token = await c.token('doc-1');
  const raw = (method, p, headers, body = '') => new Promise((resolve, reject) => {
    // Written by hand: the HTTP client would add a length of its own.
    const socket = net.connect(server.port, '127.0.0.1', () => {
      const lines = [`${method} ${p} HTTP/1.1`, `Host: 127.0.0.1:${server.port}`, 'Connection: close',
        ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`)];
      socket.write(`${lines.join('\r\n')}\r\n\r\n${body}`);
    });
    let answer = '';
    socket.on('data', (d) => { answer += d; });
    socket.on('end', () => resolve(Number(/^HTTP\/1\.1 (\d+)/.exec(answer)?.[1])));
    socket.on('error', reject);
  });
  const api = { ...c.bearer(token), Accept: 'application/json' };
  assert.equal(await raw('POST', '/docs/doc-1/lock', api), 411);
  assert.equal(await raw('POST', '/docs/doc-1/lock', { ...api, 'Content-Length': '0' }), 200);
  assert.equal(await raw('POST', '/docs/doc-1/unlock', { ...api, 'Transfer-Encoding': 'chunked' }, '0\r\n\r\n'), 200);

  const accepts = [
    { name: 'no Accept', accept: undefined, status: 406 },
    { name: 'another type', accept: 'text/html', status: 406 },
    { name: 'refused by q=0', accept: 'application/json;q=0, text/html', status: 406 },
    { name: 'the type', accept: 'application/json', status: 200 },
    { name: 'a range', accept: 'text/html, application/*;q=0.5', status: 200 },
    { name: 'anything', accept: '*/*', status: 200 },
  ];
  for (const k of accepts) {
    const headers = { ...c.bearer(token), ...(k.accept ? { Accept: k.accept } : {}) };
    assert.equal((await c.call('GET', '/docs/doc-1/status', { headers })).status, k.status, k.name);
  }
  const docx = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
  const download = (accept) => c.call('GET', '/docs/doc-1/@@download', { headers: { ...c.bearer(token), Accept: accept } });
  assert.equal((await download(docx)).status, 200);
  assert.equal((await download('application/json')).status, 406);
  await server.stop();
});
