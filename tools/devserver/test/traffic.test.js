// The journal of received requests, injected faults and the crash-report
// receiver.

import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import zlib from 'node:zlib';
import { startServer, client, multipart } from '../test-support/helpers.js';

let server;
let c;
let headers;
before(async () => {
  server = await startServer();
  c = client(server);
  headers = { ...c.bearer(await c.token('doc-1')), Accept: '*/*' };
});
after(() => server.stop());
beforeEach(() => c.control('POST', '/reset'));

const download = (extra = {}) => c.call('GET', '/docs/doc-1/@@download', { headers: { ...headers, ...extra } });

test('the journal records requests with credentials masked', async () => {
  const { token, fingerprint } = await c.control('POST', '/tokens', { document: 'doc-1', user: 'dora' });
  await c.call('POST', '/api/metadata', { headers: { ...c.bearer(token), Accept: 'application/json', Cookie: '__ac=secret-cookie' }, body: ['doc-1'] });
  await c.call('POST', '/docs/doc-1/lock', { headers: { Authorization: 'Bearer forged' } });
  const entries = await c.journal();
  assert.equal(entries.length, 2, 'test controls are not journaled');
  const [meta, lock] = entries;
  assert.equal(meta.method, 'POST');
  assert.equal(meta.path, '/api/metadata');
  assert.equal(meta.status, 200);
  assert.equal(meta.user, 'dora');
  assert.equal(meta.bodySize, Buffer.byteLength('["doc-1"]'));
  assert.equal(meta.headers['content-type'], 'application/json');
  assert.equal(meta.headers.authorization, `Bearer <masked sha256:${fingerprint}>`);
  assert.doesNotMatch(JSON.stringify(entries), new RegExp(`${token.split('.')[2]}|secret-cookie`));
  assert.match(meta.headers.cookie, /^<masked sha256:[0-9a-f]{12}>$/);
  assert.equal(lock.status, 401);
  assert.equal(lock.user, null);

  await c.control('DELETE', '/journal');
  assert.deepEqual(await c.journal(), []);
});

test('an injected status answers the next N matching requests, then the server answers again', async () => {
  await c.control('POST', '/faults', { method: 'GET', path: '/@@download$', times: 2, status: 503, body: 'busy', headers: { 'Retry-After': '1' } });
  const statuses = [];
  for (let i = 0; i < 3; i += 1) statuses.push((await download()).status);
  assert.deepEqual(statuses, [503, 503, 200]);
  const entries = await c.journal();
  assert.deepEqual(entries.map((e) => e.status), [503, 503, 200]);
  assert.ok(entries[0].fault && !entries[2].fault);
});

test('a fault hits only requests whose method and path match', async () => {
  await c.control('POST', '/faults', { method: 'LOCK|UNLOCK', path: '^/docs/doc-2$', status: 500 });
  const cases = [
    ['GET', '/docs/doc-1/@@download', 200],
    ['POST', '/docs/doc-1/lock', 200],
    ['LOCK', '/docs/doc-2', 500],
  ];
  for (const [method, path, status] of cases) {
    const res = await c.call(method, path, { headers: { ...c.bearer(await c.token(path.includes('doc-2') ? 'doc-2' : 'doc-1')), Accept: '*/*' } });
    assert.equal(res.status, status, `${method} ${path}`);
  }
  const [fault] = (await c.control('GET', '/faults')).faults;
  assert.equal(fault.remaining, 0);
});

test('a dropped connection gives no answer at all', async () => {
  await c.control('POST', '/faults', { path: '/@@download$', drop: true });
  await assert.rejects(download(), /socket hang up|ECONNRESET/);
  assert.equal((await download()).status, 200);
  const [dropped] = await c.journal();
  assert.equal(dropped.outcome, 'dropped');
  assert.equal(dropped.status, null);
});

test('a response cut after N bytes of its body', async () => {
  const full = (await download()).body;
  assert.ok(full.length > 100);
  await c.control('POST', '/faults', { path: '/@@download$', cutResponseAfter: 100 });
  const err = await download().then(() => null, (e) => e);
  assert.ok(err, 'the cut answer was taken as whole');
  assert.deepEqual(err.partial, full.subarray(0, 100));
});

test('a dripped response arrives whole, at the rule\'s rate', async () => {
  const full = (await download()).body;
  await c.control('POST', '/faults', { path: '/@@download$', dripBytesPerSecond: 200 });
  const started = Date.now();
  const dripped = await download();
  const seconds = (Date.now() - started) / 1000;
  assert.equal(dripped.status, 200);
  assert.deepEqual(dripped.body, full);
  assert.ok(seconds >= full.length / 200 - 0.5, `${full.length} bytes in ${seconds} s`);
  await assert.rejects(c.control('POST', '/faults', { dripBytesPerSecond: 0 }));
});

function sendRaw(path, method, headers, body) {
  return new Promise((resolve) => {
    const req = http.request(`${server.base}${path}`, { method, agent: false, headers: { ...headers, 'Content-Length': body.length } },
      (res) => resolve(`answered ${res.statusCode}`));
    req.on('error', () => resolve('connection failed'));
    req.end(body);
  });
}

test('a request body cut after N bytes, whichever endpoint reads it', async () => {
  const big = Buffer.alloc(256 * 1024, 'x');
  const formToken = await c.token('doc-2');
  const jsonToken = await c.token('doc-1');
  const { crashReportKey: key } = await c.control('GET', '/info');
  await c.call('GET', `/docs/doc-2/checkout?_authenticator=${(await c.control('GET', '/password?user=alice')).csrfToken}`, { headers: { ...c.bearer(formToken), Accept: 'text/plain' } });
  const { body: formBody, contentType } = multipart([
    ['_authenticator', 'x'], ['form.widgets.file', { filename: 'a.txt', contentType: 'text/plain', content: big }],
  ]);
  const cases = [
    { name: 'WebDAV PUT', method: 'PUT', path: '/docs/doc-2', headers: c.bearer(formToken), body: big },
    { name: 'form upload', method: 'POST', path: '/docs/doc-2/upload-form', headers: { ...c.bearer(formToken), 'Content-Type': contentType }, body: formBody },
    { name: 'metadata', method: 'POST', path: '/api/metadata', headers: { ...c.bearer(jsonToken), Accept: 'application/json', 'Content-Type': 'application/json' }, body: Buffer.from(`["doc-1"${' '.repeat(200000)}]`) },
    { name: 'crash report', method: 'POST', path: '/api/1/store/', headers: { 'Content-Type': 'application/json', 'X-Sentry-Auth': `Sentry sentry_key=${key}` }, body: big },
  ];
  for (const k of cases) {
    await c.control('POST', '/reset');
    await c.control('POST', '/faults', { method: k.method, path: `^${k.path}$`, cutRequestAfter: 1000 });
    assert.equal(await sendRaw(k.path, k.method, k.headers, k.body), 'connection failed', k.name);
    await new Promise((r) => setTimeout(r, 50));
    const [entry] = await c.journal();
    assert.equal(entry.bodySize, 1000, k.name);
    assert.equal((await download()).status, 200, `${k.name}: the server still answers`);
  }
  assert.equal((await c.call('GET', '/__test__/documents/doc-2/content')).text, 'Notizen zur Sitzung\n- Punkt 1\n');
});

test('a delay holds the answer back', async () => {
  await c.control('POST', '/faults', { path: '/@@download$', delayMs: 300 });
  const start = Date.now();
  assert.equal((await download()).status, 200);
  assert.ok(Date.now() - start >= 290);
});

test('fault rules are checked', async () => {
  const cases = [{}, { status: 500, drop: true }, { path: '(', status: 500 }];
  for (const given of cases) {
    const res = await c.call('POST', '/__test__/faults', { body: given });
    assert.equal(res.status, 400, JSON.stringify(given));
  }
});

test('crash reports: the key decides, gzip bodies and envelopes are read', async () => {
  const { crashReportKey: key } = await c.control('GET', '/info');
  const event = { event_id: 'fc6d8c0c43fc4630ad850ee518f1b9d0', level: 'error', message: 'Uncaught exception.' };
  const auth = (k) => ({ 'X-Sentry-Auth': `Sentry sentry_version=7, sentry_client=dovrin/1.0, sentry_key=${k}` });
  const cases = [
    { name: 'no auth', headers: {}, body: JSON.stringify(event), status: 401 },
    { name: 'wrong key', headers: auth('0'.repeat(32)), body: JSON.stringify(event), status: 403 },
    { name: 'not JSON', headers: auth(key), body: 'oops', status: 400 },
    { name: 'plain', headers: auth(key), body: JSON.stringify(event), status: 200 },
    { name: 'gzip', headers: { ...auth(key), 'Content-Encoding': 'gzip' }, body: zlib.gzipSync(JSON.stringify(event)), status: 200 },
  ];
  for (const k of cases) {
    const res = await c.call('POST', '/api/1/store/', { headers: { 'Content-Type': 'application/json', ...k.headers }, body: k.body });
    assert.equal(res.status, k.status, k.name);
    if (k.status === 200) assert.equal(res.json.id, event.event_id, k.name);
  }
  const payload = JSON.stringify({ message: 'from an envelope' });
  const envelope = [
    JSON.stringify({ event_id: 'aa'.repeat(16) }),
    JSON.stringify({ type: 'event', length: Buffer.byteLength(payload) }), payload,
    JSON.stringify({ type: 'attachment' }), 'free text',
  ].join('\n');
  const env = await c.call('POST', `/api/1/envelope/?sentry_key=${key}`, { body: envelope, headers: { 'Content-Type': 'application/x-sentry-envelope' } });
  assert.equal(env.status, 200);

  const { reports } = await c.control('GET', '/crash-reports');
  assert.deepEqual(reports.map((r) => r.kind), ['store', 'store', 'envelope']);
  assert.equal(reports[0].event.message, 'Uncaught exception.');
  assert.equal(reports[0].client, 'dovrin/1.0');
  assert.equal(reports[2].items[0].payload.message, 'from an envelope');
  assert.equal(reports[2].items[1].payload, 'free text');
  const journaled = (await c.journal()).find((e) => e.path === '/api/1/store/' && e.status === 200);
  assert.match(journaled.headers['x-sentry-auth'], /sentry_key=<masked sha256:/);
});
