// The JSON interface: metadata, API checkout and status, JSON lock and
// unlock, resumable upload, JSON check-in, cancel checkout, and the template
// and credential-refresh endpoints shared with the other kind.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { decodeJwt } from 'jose';
import { startServer, client } from '../test-support/helpers.js';

let server;
let c;
before(async () => {
  server = await startServer();
  c = client(server);
});
after(() => server.stop());

// The headers the agent sends to the JSON endpoints.
const api = (token) => ({ ...c.bearer(token), Accept: 'application/json' });

async function newDoc(fields = {}) {
  return c.control('POST', '/documents', { filename: 'Bericht.docx', content: 'version zero', kind: 'json', ...fields });
}

async function metadata(token) {
  const claims = decodeJwt(token);
  const res = await c.call('POST', new URL(claims.url).pathname, {
    headers: api(token), body: claims.documents,
  });
  assert.equal(res.status, 200, res.text);
  return res.json;
}

function tusCreate(token, docUrl, length, { filename = 'Bericht.docx' } = {}) {
  const meta = `filename ${Buffer.from(filename).toString('base64')},content-type ${Buffer.from('text/plain').toString('base64')}`;
  return c.call('POST', `${docUrl}/upload`, {
    headers: { ...api(token), 'Tus-Resumable': '1.0.0', 'Upload-Length': String(length), 'Upload-Metadata': meta },
  });
}

function tusPatch(token, location, content, lockToken) {
  return c.call('PATCH', location, {
    headers: {
      ...api(token), 'Tus-Resumable': '1.0.0', 'Upload-Offset': '0',
      'Content-Type': 'application/offset+octet-stream', ...(lockToken ? { 'Lock-Token': lockToken } : {}),
    },
    body: Buffer.from(content),
  });
}

test('metadata names the JSON endpoints and the document address', async () => {
  const doc = await newDoc({ title: 'Quartalsbericht' });
  const token = await c.token(doc.id);
  const [p] = await metadata(token);
  assert.equal(p['document-url'], `${server.base}/docs/${doc.id}`);
  assert.equal(p.title, 'Quartalsbericht');
  assert.equal(p.filename, 'Bericht.docx');
  assert.equal(p.has_pending_changes, false);
  for (const key of ['upload', 'checkin', 'lock', 'unlock', 'cancelcheckout', 'status', 'download', 'checkout', 'reauth']) {
    assert.ok(p[key], `payload lacks "${key}"`);
  }
  for (const key of ['upload-form', 'checkin-with-comment', 'checkin-without-comment', 'csrf-token', 'connect-xml', 'docugate-xml']) {
    assert.equal(p[key], undefined, `payload has "${key}"`);
  }
  const download = await c.call('GET', `${new URL(p['document-url']).pathname}/${p.download}`, { headers: { ...c.bearer(token), Accept: p['content-type'] } });
  assert.equal(download.status, 200);
  assert.equal(download.text, 'version zero');
  assert.equal(download.headers['content-type'], p['content-type']);
});

test('attach metadata lists every document of the token', async () => {
  const a = await newDoc({ filename: 'a.txt' });
  const b = await newDoc({ filename: 'b.txt', kind: 'form' });
  const { token, claims } = await c.control('POST', '/tokens', { documents: [a.id, b.id], action: 'attach', flags: ['-links'] });
  assert.deepEqual(claims.flags, ['-links']);
  const payloads = await metadata(token);
  assert.deepEqual(payloads.map((p) => p.filename), ['a.txt', 'b.txt']);
});

test('API checkout: 204, then 403 with the status endpoint naming the holder', async () => {
  const doc = await newDoc();
  const path = `/docs/${doc.id}`;
  const alice = api(await c.token(doc.id));
  const bob = api(await c.token(doc.id, { user: 'bob' }));

  assert.equal((await c.call('POST', `${path}/checkout`, { headers: alice })).status, 204);
  for (const [who, headers] of [['alice', alice], ['bob', bob]]) {
    assert.equal((await c.call('POST', `${path}/checkout`, { headers })).status, 403, who);
    const status = await c.call('GET', `${path}/status`, { headers });
    assert.equal(status.status, 200);
    assert.equal(status.json.checked_out, true);
    assert.equal(status.json.checked_out_by, 'alice');
  }
  assert.equal((await c.call('GET', `${path}/checkout`, { headers: alice })).status, 405);
});

test('JSON lock: own, foreign stealable, foreign not stealable', async () => {
  const cases = [
    { name: 'no lock', foreign: null, creator: 'alice', stealable: false, mine: true },
    { name: 'stealable', foreign: { user: 'bob', stealable: true }, creator: 'bob', stealable: true, mine: true },
    { name: 'not stealable', foreign: { user: 'bob', stealable: false }, creator: 'bob', stealable: false, mine: false },
  ];
  for (const k of cases) {
    const doc = await newDoc();
    if (k.foreign) await c.control('POST', `/documents/${doc.id}/foreign-lock`, k.foreign);
    const headers = api(await c.token(doc.id));
    const lock = await c.call('POST', `/docs/${doc.id}/lock`, { headers });
    assert.equal(lock.status, 200, k.name);
    assert.equal(lock.json.creator, k.creator, k.name);
    assert.equal(lock.json.stealable, k.stealable, k.name);
    assert.equal(typeof lock.json.token, 'string', k.name);
    const state = await c.doc(doc.id);
    assert.equal(state.jsonLock.creator === 'alice', k.mine, k.name);

    const again = await c.call('POST', `/docs/${doc.id}/lock`, { headers });
    if (k.mine) assert.equal(again.json.token, lock.json.token, `${k.name}: a renewal keeps the token`);

    const unlock = await c.call('POST', `/docs/${doc.id}/unlock`, { headers });
    assert.equal(unlock.status, 200, k.name);
    assert.equal(unlock.json.locked, !k.mine, k.name);
  }
});

test('tus upload end to end: creation, PATCH, pending changes, check-in', async () => {
  const doc = await newDoc();
  const path = `/docs/${doc.id}`;
  const token = await c.token(doc.id);
  const headers = api(token);
  assert.equal((await c.call('POST', `${path}/checkout`, { headers })).status, 204);
  const lockToken = (await c.call('POST', `${path}/lock`, { headers })).json.token;

  const content = 'edited in the word processor';
  const created = await tusCreate(token, path, Buffer.byteLength(content));
  assert.equal(created.status, 201);
  const location = created.headers.location;
  assert.match(location, new RegExp(`^${server.base}${path}/upload/[0-9a-f]+$`));
  const patched = await tusPatch(token, new URL(location).pathname, content, lockToken);
  assert.equal(patched.status, 204);
  assert.equal(patched.headers['upload-offset'], String(Buffer.byteLength(content)));

  let state = await c.doc(doc.id);
  assert.equal(state.hasPendingChanges, true);
  assert.equal(state.version, 0);
  assert.equal((await c.call('GET', `/__test__/documents/${doc.id}/content`)).text, content);
  const [p] = await metadata(token);
  assert.equal(p.has_pending_changes, true);

  const checkin = await c.call('POST', `${path}/checkin`, { headers, body: { comment: 'Zahlen ergänzt' } });
  assert.equal(checkin.status, 204);
  state = await c.doc(doc.id);
  assert.equal(state.version, 1);
  assert.equal(state.checkedOutBy, null);
  assert.equal(state.hasPendingChanges, false);
  assert.equal(state.history.at(-1).comment, 'Zahlen ergänzt');
});

test('tus upload refusals', async () => {
  const doc = await newDoc();
  const path = `/docs/${doc.id}`;
  const token = await c.token(doc.id);
  const headers = api(token);

  const notCheckedOut = await tusCreate(token, path, 3);
  assert.equal(notCheckedOut.status, 403);
  assert.match(notCheckedOut.text, /Document not checked out\./);

  await c.call('POST', `${path}/checkout`, { headers });
  const lockToken = (await c.call('POST', `${path}/lock`, { headers })).json.token;
  const created = await tusCreate(token, path, 3);
  const location = new URL(created.headers.location).pathname;

  const cases = [
    { name: 'wrong lock token', lock: 'not-the-token', status: 423 },
    { name: 'no lock token', lock: null, status: 423 },
    { name: 'other user', lock: lockToken, status: 403, token: await c.token(doc.id, { user: 'bob' }) },
    { name: 'view token', lock: lockToken, status: 403, token: await c.token(doc.id, { action: 'view' }) },
  ];
  for (const k of cases) {
    const res = await tusPatch(k.token ?? token, location, 'abc', k.lock);
    assert.equal(res.status, k.status, k.name);
  }
  assert.equal((await c.doc(doc.id)).hasPendingChanges, false);

  const noFilename = await c.call('POST', `${path}/upload`, {
    headers: { ...headers, 'Tus-Resumable': '1.0.0', 'Upload-Length': '3', 'Upload-Metadata': `content-type ${Buffer.from('text/plain').toString('base64')}` },
  });
  assert.equal(noFilename.status, 400);
});

test('a PATCH cut off mid-body changes nothing; a new upload then goes through', async () => {
  const doc = await newDoc();
  const path = `/docs/${doc.id}`;
  const token = await c.token(doc.id);
  const headers = api(token);
  await c.call('POST', `${path}/checkout`, { headers });
  const lockToken = (await c.call('POST', `${path}/lock`, { headers })).json.token;
  const content = 'y'.repeat(200000);
  await c.control('POST', '/faults', { method: 'PATCH', path: `^${path}/upload/`, cutRequestAfter: 5000 });
  const first = await tusCreate(token, path, content.length);
  await assert.rejects(tusPatch(token, new URL(first.headers.location).pathname, content, lockToken));
  assert.equal((await c.doc(doc.id)).hasPendingChanges, false);
  assert.equal((await c.call('GET', `/__test__/documents/${doc.id}/content`)).text, 'version zero');

  const second = await tusCreate(token, path, content.length);
  assert.equal((await tusPatch(token, new URL(second.headers.location).pathname, content, lockToken)).status, 204);
  assert.equal((await c.doc(doc.id)).size, content.length);
});

test('check-in refusals', async () => {
  const doc = await newDoc();
  const path = `/docs/${doc.id}`;
  const headers = api(await c.token(doc.id));
  assert.equal((await c.call('POST', `${path}/checkin`, { headers, body: { comment: '' } })).status, 412);
  await c.call('POST', `${path}/checkout`, { headers });
  const cases = [
    { name: 'no comment member', body: {}, status: 400 },
    { name: 'not JSON', body: 'comment=x', contentType: 'application/x-www-form-urlencoded', status: 400 },
    { name: 'empty comment', body: { comment: '' }, status: 204 },
  ];
  for (const k of cases) {
    const res = await c.call('POST', `${path}/checkin`, {
      headers: { ...headers, ...(k.contentType ? { 'Content-Type': k.contentType } : {}) }, body: k.body,
    });
    assert.equal(res.status, k.status, k.name);
  }
});

test('cancel checkout restores the last checked-in content', async () => {
  const doc = await newDoc();
  const path = `/docs/${doc.id}`;
  const token = await c.token(doc.id);
  const headers = api(token);
  await c.call('POST', `${path}/checkout`, { headers });
  const lockToken = (await c.call('POST', `${path}/lock`, { headers })).json.token;
  const created = await tusCreate(token, path, 7);
  await tusPatch(token, new URL(created.headers.location).pathname, 'changed', lockToken);
  assert.equal((await c.call('GET', `/__test__/documents/${doc.id}/content`)).text, 'changed');

  assert.equal((await c.call('POST', `${path}/cancelcheckout`, { headers })).status, 204);
  const state = await c.doc(doc.id);
  assert.equal(state.checkedOutBy, null);
  assert.equal(state.hasPendingChanges, false);
  assert.equal(state.jsonLock, null);
  assert.equal((await c.call('GET', `/__test__/documents/${doc.id}/content`)).text, 'version zero');
  assert.equal((await c.call('POST', `${path}/cancelcheckout`, { headers })).status, 412);
});

test('Oneoffixx connect file carries a checkout token of the document', async () => {
  const doc = await newDoc({ title: 'Brief' });
  const token = await c.token(doc.id, { action: 'oneoffixx' });
  const [p] = await metadata(token);
  assert.ok(p['connect-xml']);
  const res = await c.call('GET', `/docs/${doc.id}/${p['connect-xml']}`, { headers: c.bearer(token) });
  assert.equal(res.status, 200);
  assert.match(res.text, /<OneOffixxConnectBatch [^>]*xmlns="[^"]+"/);
  assert.match(res.text, /<Command Name="SaveAs">\s*<Parameters>[\s\S]*<Add key="Filename">/);
  const args = /<Add key="Arguments">dv:([^<]+)<\/Add>/.exec(res.text);
  assert.ok(args, 'no InvokeProcess arguments');
  const claims = decodeJwt(args[1]);
  assert.equal(claims.action, 'checkout');
  assert.deepEqual(claims.documents, [doc.id]);
  // The template token itself cannot check out.
  assert.equal((await c.call('POST', `/docs/${doc.id}/checkout`, { headers: api(token) })).status, 403);
  assert.equal((await c.call('POST', `/docs/${doc.id}/checkout`, { headers: api(args[1]) })).status, 204);
});

test('Docugate file and checkout address', async () => {
  const doc = await newDoc({ title: 'Offerte' });
  const token = await c.token(doc.id, { action: 'docugate' });
  const [p] = await metadata(token);
  const xml = await c.call('GET', `/docs/${doc.id}/${p['docugate-xml']}`, { headers: { ...c.bearer(token), Accept: 'text/xml' } });
  assert.equal(xml.status, 200);
  assert.match(xml.text, /<docproperties>[\s\S]*<\/docproperties>/);
  const url = await c.call('GET', `/docs/${doc.id}/dovrin_checkout_url`, { headers: api(token) });
  assert.equal(url.status, 200);
  const checkoutToken = url.json.url.slice(url.json.url.lastIndexOf(':') + 1);
  assert.equal(decodeJwt(checkoutToken).action, 'checkout');
  assert.equal((await metadata(checkoutToken))[0]['document-url'], p['document-url']);
});

test('credential refresh page links a fresh edit request', async () => {
  const doc = await newDoc();
  const [p] = await metadata(await c.token(doc.id, { user: 'carol' }));
  const page = await c.call('GET', `/docs/${doc.id}/${p.reauth}?user=carol`);
  assert.equal(page.status, 200);
  const link = /href="dv:([^"]+)"/.exec(page.text);
  assert.ok(link, 'no dv: link');
  const claims = decodeJwt(link[1]);
  assert.equal(claims.sub, 'carol');
  assert.equal(claims.action, 'checkout');
  assert.equal((await metadata(link[1]))[0]['document-url'], p['document-url']);
});

test('endpoints of the form interface do not exist for a JSON document', async () => {
  const doc = await newDoc();
  const headers = api(await c.token(doc.id));
  const cases = [
    ['POST', 'upload-form'], ['POST', 'checkin-with-comment'], ['GET', 'checkin-without-comment'],
  ];
  for (const [method, endpoint] of cases) {
    assert.equal((await c.call(method, `/docs/${doc.id}/${endpoint}`, { headers })).status, 404, endpoint);
  }
  const lock = await c.call('LOCK', `/docs/${doc.id}`, { headers });
  assert.equal(lock.status, 405);
});
