// What the server accepts as credentials, and what each token allows.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { SignJWT, decodeJwt } from 'jose';
import { startServer, client } from '../test-support/helpers.js';

const SECRET = 'a-known-secret-for-this-test';
let server;
let c;
before(async () => {
  server = await startServer({ args: ['--seed', '--secret', SECRET] });
  c = client(server);
});
after(() => server.stop());

function sign(claims, key = SECRET, alg = 'HS256') {
  return new SignJWT(claims).setProtectedHeader({ alg }).sign(new TextEncoder().encode(key));
}

const now = () => Math.floor(Date.now() / 1000);
// These are about credentials: the client takes any answer.
const anyType = (headers) => ({ Accept: '*/*', ...headers });

test('tokens are HS256-signed with the server secret and carry the claims the agent reads', async () => {
  const { token, claims } = await c.control('POST', '/tokens', { document: 'doc-1', user: 'alice', action: 'checkout' });
  const [header] = token.split('.');
  assert.equal(JSON.parse(Buffer.from(header, 'base64url')).alg, 'HS256');
  const decoded = decodeJwt(token);
  assert.deepEqual(decoded, { ...claims, iat: decoded.iat, exp: decoded.exp });
  assert.equal(decoded.sub, 'alice');
  assert.equal(decoded.url, `${server.base}/api/metadata`);
  assert.deepEqual(decoded.documents, ['doc-1']);
  assert.ok(decoded.exp > now());
  // A token made elsewhere with the same secret is as good as one issued here.
  const own = await sign({ sub: 'alice', action: 'checkout', url: decoded.url, documents: ['doc-1'], exp: now() + 60 });
  const res = await c.call('POST', '/api/metadata', { headers: anyType(c.bearer(own)), body: ['doc-1'] });
  assert.equal(res.status, 200);
});

test('forged, expired and malformed credentials get 401', async () => {
  const claims = { sub: 'alice', action: 'checkout', url: `${server.base}/api/metadata`, documents: ['doc-1'] };
  const expiredByServer = (await c.control('POST', '/tokens', { document: 'doc-1', expiresIn: -5 })).token;
  const forgedByServer = (await c.control('POST', '/tokens', { document: 'doc-1', forged: true })).token;
  const good = await sign({ ...claims, exp: now() + 60 });
  const [h, p] = good.split('.');
  const cases = [
    { name: 'no Authorization', auth: null },
    { name: 'other key', auth: `Bearer ${await sign({ ...claims, exp: now() + 60 }, 'another-secret')}` },
    { name: 'forged by the control', auth: `Bearer ${forgedByServer}` },
    { name: 'expired', auth: `Bearer ${await sign({ ...claims, exp: now() - 10 })}` },
    { name: 'expired by the control', auth: `Bearer ${expiredByServer}` },
    { name: 'no expiry', auth: `Bearer ${await sign(claims)}` },
    { name: 'HS512', auth: `Bearer ${await sign({ ...claims, exp: now() + 60 }, SECRET, 'HS512')}` },
    { name: 'unsigned', auth: `Bearer ${Buffer.from('{"alg":"none"}').toString('base64url')}.${p}.` },
    { name: 'changed claims', auth: `Bearer ${h}.${Buffer.from(JSON.stringify({ ...claims, sub: 'mallory', exp: now() + 60 })).toString('base64url')}.${good.split('.')[2]}` },
    { name: 'not a token', auth: 'Bearer abc' },
    { name: 'token without scheme', auth: good },
  ];
  const targets = [
    ['POST', '/api/metadata', ['doc-1']],
    ['GET', '/docs/doc-1/@@download'],
    ['POST', '/docs/doc-1/lock'],
    ['LOCK', '/docs/doc-2'],
  ];
  for (const k of cases) {
    for (const [method, path, body] of targets) {
      const res = await c.call(method, path, { headers: anyType(k.auth ? { Authorization: k.auth } : {}), body });
      assert.equal(res.status, 401, `${k.name}: ${method} ${path}`);
    }
  }
  assert.equal((await c.call('GET', '/docs/doc-1/@@download', { headers: anyType({ Authorization: `Bearer ${good}` }) })).status, 200);
});

test('what each action may do', async () => {
  const cases = [
    // action, request, status
    ['view', 'POST', '/api/metadata', 200],
    ['view', 'GET', '/docs/doc-1/@@download', 200],
    ['view', 'POST', '/docs/doc-1/lock', 403],
    ['attach', 'POST', '/docs/doc-1/checkout', 403],
    ['oneoffixx', 'GET', '/docs/doc-1/@@connect-xml', 200],
    ['oneoffixx', 'POST', '/docs/doc-1/lock', 403],
    ['docugate', 'GET', '/docs/doc-1/dovrin_checkout_url', 200],
    ['view', 'GET', '/docs/doc-1/dovrin_checkout_url', 403],
    ['checkout', 'POST', '/docs/doc-1/lock', 200],
  ];
  for (const [action, method, path, status] of cases) {
    const token = await c.token('doc-1', { action });
    const res = await c.call(method, path, { headers: anyType(c.bearer(token)), body: path === '/api/metadata' ? ['doc-1'] : undefined });
    assert.equal(res.status, status, `${action}: ${method} ${path}`);
  }
});

test('a token only reaches the documents it names', async () => {
  const token = await c.token('doc-1');
  const res = await c.call('GET', '/docs/doc-3/@@download', { headers: c.bearer(token) });
  assert.equal(res.status, 403);
});

test('the metadata request must send the documents claim unchanged', async () => {
  const token = await c.token('doc-1');
  const cases = [
    { name: 'claim as sent', body: ['doc-1'], status: 200 },
    { name: 'other document', body: ['doc-3'], status: 400 },
    { name: 'object instead of list', body: { documents: ['doc-1'] }, status: 400 },
    { name: 'no body', body: undefined, status: 400 },
    { name: 'text body', body: '["doc-1"]', contentType: 'text/plain', status: 400 },
  ];
  for (const k of cases) {
    const res = await c.call('POST', '/api/metadata', {
      headers: anyType({ ...c.bearer(token), ...(k.contentType ? { 'Content-Type': k.contentType } : {}) }), body: k.body,
    });
    assert.equal(res.status, k.status, k.name);
  }
});
