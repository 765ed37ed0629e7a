// The form/WebDAV interface: checkout with the form authenticator, WebDAV
// LOCK, refresh, UNLOCK and PUT with the If header, multipart upload, both
// check-ins, cancel checkout and the credential refresh through checkout.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { decodeJwt } from 'jose';
import { startServer, client, LOCK_BODY, lockTokenOf, multipart } from '../test-support/helpers.js';

let server;
let c;
before(async () => {
  server = await startServer();
  c = client(server);
});
after(() => server.stop());

const LOCK_HEADERS = { 'Content-Type': 'text/xml; charset="utf-8"', Timeout: 'Infinite, Second-4100000000', Depth: '0' };

async function formDoc(fields = {}) {
  const doc = await c.control('POST', '/documents', { filename: 'Notizen.txt', contentType: 'text/plain', content: 'v0', kind: 'form', ...fields });
  const token = await c.token(doc.id);
  const claims = decodeJwt(token);
  const res = await c.call('POST', '/api/metadata', { headers: { ...c.bearer(token), Accept: 'application/json' }, body: claims.documents });
  assert.equal(res.status, 200);
  const [payload] = res.json;
  return { doc, token, headers: c.bearer(token), payload, path: `/docs/${doc.id}` };
}

function lock(path, headers, body = LOCK_BODY) {
  return c.call('LOCK', path, { headers: { ...headers, ...LOCK_HEADERS }, body });
}

function uploadForm(d, content, { authenticator = d.payload['csrf-token'], file = true } = {}) {
  const parts = [
    ['form.widgets.file.action', 'replace'],
    ['form.buttons.upload', 'dv-file-upload'],
    ['_authenticator', authenticator],
  ];
  if (file) parts.push(['form.widgets.file', { filename: 'Notizen.txt', contentType: 'text/plain', content }]);
  const { body, contentType } = multipart(parts);
  return c.call('POST', `${d.path}/upload-form`, { headers: { ...d.headers, 'Content-Type': contentType }, body });
}

test('metadata names the form endpoints and the authenticator', async () => {
  const { payload: p } = await formDoc();
  for (const key of ['upload-form', 'checkin-with-comment', 'checkin-without-comment', 'csrf-token', 'download', 'checkout', 'cancelcheckout']) {
    assert.ok(p[key], `payload lacks "${key}"`);
  }
  for (const key of ['upload', 'checkin', 'lock', 'unlock', 'status']) {
    assert.equal(p[key], undefined, `payload has "${key}"`);
  }
  assert.equal(p.reauth, '');
});

test('checkout by GET with the authenticator redirects to the document', async () => {
  const d = await formDoc();
  const url = d.payload['document-url'];
  const bob = await c.token(d.doc.id, { user: 'bob' });
  const bobCsrf = (await c.control('GET', '/password?user=bob')).csrfToken;
  const cases = [
    { name: 'wrong authenticator', auth: 'forged', status: 403 },
    { name: 'no authenticator', auth: null, status: 403 },
    { name: 'checkout', auth: d.payload['csrf-token'], status: 302, location: url },
    { name: 'again by the same user', auth: d.payload['csrf-token'], status: 302, location: url },
    { name: 'by another user', auth: bobCsrf, headers: c.bearer(bob), status: 302, location: `${url}/view` },
  ];
  for (const k of cases) {
    const query = k.auth === null ? '' : `?_authenticator=${k.auth}`;
    const res = await c.call('GET', `${d.path}/checkout${query}`, { headers: { ...(k.headers ?? d.headers), Accept: 'text/plain' } });
    assert.equal(res.status, k.status, k.name);
    if (k.location) assert.equal(res.headers.location, k.location, k.name);
  }
  assert.equal((await c.doc(d.doc.id)).checkedOutBy, 'alice');
});

test('WebDAV lock, refresh and unlock; the token comes in the lock discovery', async () => {
  const d = await formDoc();
  const noOwner = LOCK_BODY.replace(/ *<D:owner>[\s\S]*<\/D:owner>\n/, '');
  assert.equal((await lock(d.path, d.headers, noOwner)).status, 400, 'a LOCK without owner is refused');

  const locked = await lock(d.path, d.headers);
  assert.equal(locked.status, 200);
  const token = lockTokenOf(locked.text);
  assert.ok(token, locked.text);
  assert.equal((await c.doc(d.doc.id)).webdavLocks[0].user, 'alice');

  const refresh = (ifHeader) => c.call('LOCK', d.path, { headers: { ...d.headers, Timeout: LOCK_HEADERS.Timeout, Depth: '0', If: ifHeader } });
  const refreshed = await refresh(`(<${token}>)`);
  assert.equal(refreshed.status, 200);
  assert.equal(lockTokenOf(refreshed.text), token);
  assert.equal((await refresh('(<urn:uuid:00000000-0000-0000-0000-000000000000>)')).status, 412);
  assert.equal((await refresh('(<opaquelocktoken:something-else>)')).status, 412);

  assert.equal((await lock(d.path, d.headers)).status, 423, 'a second LOCK without the token');

  const unlock = (value) => c.call('UNLOCK', d.path, { headers: { ...d.headers, 'Lock-Token': value } });
  assert.equal((await unlock('urn:uuid:00000000-0000-0000-0000-000000000000')).status, 412);
  assert.equal((await unlock(token)).status, 204, 'the token without angle brackets');
  assert.deepEqual((await c.doc(d.doc.id)).webdavLocks, []);

  const again = lockTokenOf((await lock(d.path, d.headers)).text);
  assert.equal((await unlock(`<${again}>`)).status, 204, 'the token in angle brackets');
});

test('WebDAV PUT checks the If header against the lock', async () => {
  const d = await formDoc();
  const token = lockTokenOf((await lock(d.path, d.headers)).text);
  const other = await formDoc();
  const otherToken = lockTokenOf((await lock(other.path, other.headers)).text);
  const cases = [
    { name: 'no If header', if: null, status: 423 },
    { name: 'unknown token', if: '(<urn:uuid:00000000-0000-0000-0000-000000000000>)', status: 423 },
    { name: "another document's token", if: `(<${otherToken}>)`, status: 423 },
    { name: 'the lock token', if: `(<${token}>)`, status: 204 },
  ];
  for (const k of cases) {
    const res = await c.call('PUT', d.path, {
      headers: { ...d.headers, 'Content-Type': 'text/plain', ...(k.if ? { If: k.if } : {}) }, body: `by ${k.name}`,
    });
    assert.equal(res.status, k.status, k.name);
  }
  assert.equal((await c.call('GET', `/__test__/documents/${d.doc.id}/content`)).text, 'by the lock token');

  // Another user's token is no use to alice, and alice's none to bob.
  const bob = c.bearer(await c.token(d.doc.id, { user: 'bob' }));
  const bobPut = await c.call('PUT', d.path, { headers: { ...bob, If: `(<${token}>)` }, body: 'bob' });
  assert.equal(bobPut.status, 423);
});

test('a foreign WebDAV lock set by the test control', async () => {
  const d = await formDoc();
  const state = await c.control('POST', `/documents/${d.doc.id}/foreign-lock`, { user: 'bob' });
  assert.equal(state.webdavLocks[0].user, 'bob');
  assert.equal((await lock(d.path, d.headers)).status, 423);
  assert.equal((await c.call('UNLOCK', d.path, { headers: { ...d.headers, 'Lock-Token': state.webdavLocks[0].token } })).status, 403);
  await c.control('DELETE', `/documents/${d.doc.id}/locks`);
  assert.equal((await lock(d.path, d.headers)).status, 200);
});

test('form upload: 204 when checked out, 412 when not, 423 under a foreign lock', async () => {
  const d = await formDoc();
  assert.equal((await uploadForm(d, 'too early')).status, 412);
  await c.call('GET', `${d.path}/checkout?_authenticator=${d.payload['csrf-token']}`, { headers: { ...d.headers, Accept: 'text/plain' } });

  const cases = [
    { name: 'wrong authenticator', options: { authenticator: 'forged' }, status: 403 },
    { name: 'no file part', options: { file: false }, status: 400 },
    { name: 'upload', options: {}, status: 204 },
  ];
  for (const k of cases) {
    assert.equal((await uploadForm(d, `content from ${k.name}`, k.options)).status, k.status, k.name);
  }
  const state = await c.doc(d.doc.id);
  assert.equal(state.hasPendingChanges, true);
  assert.equal((await c.call('GET', `/__test__/documents/${d.doc.id}/content`)).text, 'content from upload');
  const entry = (await c.journal()).filter((e) => e.path === `${d.path}/upload-form`).at(-1);
  assert.deepEqual(entry.formParts.map((p) => p.name),
    ['form.widgets.file.action', 'form.buttons.upload', '_authenticator', 'form.widgets.file']);
  assert.equal(entry.formParts[3].filename, 'Notizen.txt');

  await c.control('POST', `/documents/${d.doc.id}/foreign-lock`, { user: 'bob' });
  assert.equal((await uploadForm(d, 'while bob holds the lock')).status, 423);
});

test('check-in with comment (form post) and without (GET)', async () => {
  for (const withComment of [true, false]) {
    const d = await formDoc();
    const csrf = d.payload['csrf-token'];
    await c.call('GET', `${d.path}/checkout?_authenticator=${csrf}`, { headers: { ...d.headers, Accept: 'text/plain' } });
    let res;
    if (withComment) {
      const { body, contentType } = multipart([
        ['form.widgets.comment', 'Entwurf fertig'], ['form.buttons.button_checkin', 'Checkin'], ['_authenticator', csrf], ['foo', ''],
      ]);
      res = await c.call('POST', `${d.path}/checkin-with-comment`, { headers: { ...d.headers, 'Content-Type': contentType }, body });
    } else {
      assert.equal((await c.call('GET', `${d.path}/checkin-without-comment`, { headers: d.headers })).status, 403, 'no authenticator');
      res = await c.call('GET', `${d.path}/checkin-without-comment?_authenticator=${csrf}`, { headers: d.headers });
    }
    assert.equal(res.status, 302);
    assert.equal(res.headers.location, d.payload['document-url']);
    const state = await c.doc(d.doc.id);
    assert.equal(state.version, 1);
    assert.equal(state.checkedOutBy, null);
    assert.equal(state.history.at(-1).comment, withComment ? 'Entwurf fertig' : '');
  }
});

test('the check-in form is refused without the button value or the empty part the page sends', async () => {
  const d = await formDoc();
  const csrf = d.payload['csrf-token'];
  await c.call('GET', `${d.path}/checkout?_authenticator=${csrf}`, { headers: { ...d.headers, Accept: 'text/plain' } });
  const comment = ['form.widgets.comment', 'Entwurf'];
  const kinds = [
    { name: 'button without its value', parts: [comment, ['form.buttons.button_checkin', ''], ['_authenticator', csrf], ['foo', '']] },
    { name: 'another button value', parts: [comment, ['form.buttons.button_checkin', 'Check in'], ['_authenticator', csrf], ['foo', '']] },
    { name: 'no "foo"', parts: [comment, ['form.buttons.button_checkin', 'Checkin'], ['_authenticator', csrf]] },
    { name: '"foo" with content', parts: [comment, ['form.buttons.button_checkin', 'Checkin'], ['_authenticator', csrf], ['foo', 'x']] },
    { name: '"foo" as a file', parts: [comment, ['form.buttons.button_checkin', 'Checkin'], ['_authenticator', csrf], ['foo', { filename: 'foo', contentType: 'application/octet-stream', content: '' }]] },
  ];
  for (const k of kinds) {
    const { body, contentType } = multipart(k.parts);
    const res = await c.call('POST', `${d.path}/checkin-with-comment`, { headers: { ...d.headers, 'Content-Type': contentType }, body });
    assert.equal(res.status, 400, k.name);
  }
  assert.equal((await c.doc(d.doc.id)).checkedOutBy, 'alice', 'nothing was checked in');
});

test('cancel checkout answers with a redirect to the document', async () => {
  const d = await formDoc();
  await c.call('GET', `${d.path}/checkout?_authenticator=${d.payload['csrf-token']}`, { headers: { ...d.headers, Accept: 'text/plain' } });
  const res = await c.call('POST', `${d.path}/cancelcheckout`, { headers: d.headers });
  assert.equal(res.status, 302);
  assert.equal(res.headers.location, d.payload['document-url']);
  assert.equal((await c.doc(d.doc.id)).checkedOutBy, null);
});

test('credential refresh through the checkout page', async () => {
  const d = await formDoc();
  const url = `${d.path}/checkout?_authenticator=${d.payload['csrf-token']}&mode=external&reauth=1`;
  const page = await c.call('GET', url);
  assert.equal(page.status, 200);
  const link = /href="dv:([^"]+)"/.exec(page.text);
  assert.ok(link);
  assert.equal(decodeJwt(link[1]).sub, 'alice');
  assert.deepEqual(decodeJwt(link[1]).documents, [d.doc.id]);
  assert.equal((await c.doc(d.doc.id)).checkedOutBy, null, 'the page checks nothing out');
});

test('a legacy metadata file authenticates with the session cookie', async () => {
  const d = await formDoc();
  const zem = (await c.call('GET', `/__test__/zem/${d.doc.id}?user=jdoe&auth=cookie`)).text;
  const header = zem.split('\n\n')[0];
  assert.doesNotMatch(header, /^auth:/m);
  const cookie = /^cookie:(.*)$/m.exec(header)?.[1];
  assert.match(cookie, /^__ac="[A-Za-z0-9+/=]+"; dv_user=jdoe$/);
  // What the agent reads from it: Base64, 40 bytes of signature, the user id up to "!".
  const value = /__ac="([^"]+)"/.exec(cookie)[1];
  const decoded = Buffer.from(value, 'base64').toString('utf8');
  assert.equal(decoded.slice(40, decoded.indexOf('!')), 'jdoe');

  const locked = await lock(d.path, { Cookie: cookie });
  assert.equal(locked.status, 200);
  const token = lockTokenOf(locked.text);
  const put = await c.call('PUT', d.path, { headers: { Cookie: `__ac=${value}`, If: `(<${token}>)` }, body: 'from zem' });
  assert.equal(put.status, 204);
  assert.equal((await c.journal()).at(-1).user, 'jdoe');
  const forged = Buffer.from(`${'0'.repeat(40)}jdoe!1`).toString('base64');
  assert.equal((await c.call('PUT', d.path, { headers: { Cookie: `__ac=${forged}`, If: `(<${token}>)` }, body: 'x' })).status, 401);
  assert.equal((await c.call('PUT', d.path, { headers: { If: `(<${token}>)` }, body: 'x' })).status, 401);
  assert.equal((await c.call('UNLOCK', d.path, { headers: { Cookie: cookie, 'Lock-Token': `<${token}>` } })).status, 204);
});

test('a legacy metadata file authenticates with Basic credentials', async () => {
  const d = await formDoc();
  const zem = (await c.call('GET', `/__test__/zem/${d.doc.id}`)).text;
  const [header, content] = zem.split('\n\n');
  const fields = Object.fromEntries(header.split('\n').map((l) => [l.slice(0, l.indexOf(':')), l.slice(l.indexOf(':') + 1)]));
  assert.equal(fields.url, d.payload['document-url']);
  assert.equal(content, 'v0');
  const auth = { Authorization: fields.auth };
  const locked = await lock(d.path, auth);
  assert.equal(locked.status, 200);
  const put = await c.call('PUT', d.path, { headers: { ...auth, If: `(<${lockTokenOf(locked.text)}>)` }, body: 'from zem' });
  assert.equal(put.status, 204);
  const wrong = { Authorization: `Basic ${Buffer.from('alice:guess').toString('base64')}` };
  assert.equal((await lock(d.path, wrong)).status, 401);
});
