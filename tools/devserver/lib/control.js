// Test controls: JSON endpoints below CONTROL_PREFIX that let a test see and
// steer the server. They are neither journaled nor hit by faults.

import http from 'node:http';
import crypto from 'node:crypto';
import express from 'express';
import { HttpError } from './store.js';

export const CONTROL_PREFIX = '/__test__';

const LOCK_BODY = `<?xml version="1.0" encoding="utf-8"?>
<D:lockinfo xmlns:D="DAV:">
  <D:lockscope><D:exclusive/></D:lockscope>
  <D:locktype><D:write/></D:locktype>
  <D:owner><D:href>devserver test control</D:href></D:owner>
</D:lockinfo>`;

function loopbackAddress(server) {
  const { address, port } = server.address();
  let host = address;
  if (host === '0.0.0.0') host = '127.0.0.1';
  if (host === '::') host = '::1';
  return { host, port };
}

// One request to this server, past the journal and the faults.
function selfRequest(ctx, { method, path, headers = {}, body = '' }) {
  const { host, port } = loopbackAddress(ctx.server);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host, port, method, path,
      headers: { ...headers, 'X-Devserver-Internal': ctx.internalKey, 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function selfBase(ctx) {
  if (ctx.publicUrl) return ctx.publicUrl;
  const { host, port } = loopbackAddress(ctx.server);
  return `http://${host.includes(':') ? `[${host}]` : host}:${port}`;
}

async function documentState(ctx, doc) {
  const content = ctx.store.readContent(doc.id);
  return {
    ...doc,
    size: content.length,
    sha256: crypto.createHash('sha256').update(content).digest('hex'),
    webdavLocks: await ctx.webdav.locks(doc.id),
  };
}

export function controlRouter(ctx) {
  const { store, journal, faults, crashReports, webdav } = ctx;
  const r = express.Router();
  const json = express.json({ limit: '50mb' });

  r.get('/info', (req, res) => {
    const base = ctx.publicUrl ?? `http://${req.headers.host}`;
    const key = ctx.tokens.crashReportKey();
    res.json({
      baseUrl: base,
      metadataUrl: `${base}/api/metadata`,
      stateDir: ctx.stateDir,
      defaultUser: ctx.defaultUser,
      crashReportKey: key,
      crashReportDsn: base.replace(/^(https?:\/\/)/, `$1${key}@`) + '/1',
    });
  });

  r.post('/tokens', json, async (req, res) => {
    const b = req.body ?? {};
    const documents = b.documents ?? (b.document !== undefined ? [b.document] : undefined);
    res.json(await ctx.issueToken({
      user: b.user, action: b.action, documents, flags: b.flags, expiresIn: b.expiresIn,
      forged: b.forged === true, base: b.baseUrl ?? ctx.publicUrl ?? `http://${req.headers.host}`,
    }));
  });

  r.get('/password', (req, res) => {
    const user = String(req.query.user ?? ctx.defaultUser);
    res.json({ user, password: ctx.tokens.password(user), csrfToken: ctx.tokens.csrfToken(user) });
  });

  // A legacy external-editor metadata file for a document: header lines,
  // an empty line, then the content. It authenticates with Basic credentials,
  // or with ?auth=cookie by the user's "__ac" session cookie (quoted, beside
  // another cookie, as a form server's page passes the browser's cookies on).
  r.get('/zem/:id', (req, res) => {
    const doc = store.get(req.params.id);
    const user = String(req.query.user ?? ctx.defaultUser);
    const base = ctx.publicUrl ?? `http://${req.headers.host}`;
    let credentials;
    if (req.query.auth === 'cookie') {
      credentials = `cookie:__ac="${ctx.tokens.sessionCookie(user)}"; dv_user=${encodeURIComponent(user)}`;
    } else {
      credentials = `auth:Basic ${Buffer.from(`${user}:${ctx.tokens.password(user)}`).toString('base64')}`;
    }
    const header = [
      `url:${base}/docs/${encodeURIComponent(doc.id)}`,
      'meta_type:File',
      `title:${doc.title}`,
      `content_type:${doc.contentType}`,
      `filename:${doc.filename}`,
      credentials,
      '', '',
    ].join('\n');
    res.type('application/x-zope-edit').send(Buffer.concat([Buffer.from(header), store.readContent(doc.id)]));
  });

  r.get('/journal', (req, res) => {
    res.json({ entries: journal.list(Number(req.query.since ?? 0)) });
  });
  r.delete('/journal', (req, res) => {
    journal.clear();
    res.status(204).end();
  });

  r.get('/faults', (req, res) => res.json({ faults: faults.list() }));
  r.post('/faults', json, (req, res) => {
    const requested = Array.isArray(req.body) ? req.body : [req.body ?? {}];
    try {
      const added = requested.map((s) => faults.add(s));
      res.status(201).json({ faults: added.map(({ methodRe, pathRe, ...f }) => f) });
    } catch (e) {
      throw new HttpError(400, e.message);
    }
  });
  r.delete('/faults', (req, res) => {
    faults.clear();
    res.status(204).end();
  });

  r.get('/documents', async (req, res) => {
    const docs = [];
    for (const doc of store.list()) docs.push(await documentState(ctx, doc));
    res.json({ documents: docs });
  });
  r.post('/documents', json, async (req, res) => {
    const b = req.body ?? {};
    const content = b.contentBase64 !== undefined ? Buffer.from(b.contentBase64, 'base64')
      : Buffer.from(b.content ?? '', 'utf8');
    const doc = store.create({
      id: b.id, title: b.title, filename: b.filename, contentType: b.contentType, kind: b.kind, bcc: b.bcc, content,
    });
    res.status(201).json(await documentState(ctx, doc));
  });
  r.get('/documents/:id', async (req, res) => {
    res.json(await documentState(ctx, store.get(req.params.id)));
  });
  r.patch('/documents/:id', json, async (req, res) => {
    const doc = store.update(req.params.id, req.body ?? {});
    res.json(await documentState(ctx, doc));
  });
  r.get('/documents/:id/content', (req, res) => {
    const doc = store.get(req.params.id);
    res.type(doc.contentType).send(store.readContent(doc.id));
  });
  r.put('/documents/:id/content', express.raw({ type: () => true, limit: '200mb' }), async (req, res) => {
    store.setContent(req.params.id, Buffer.isBuffer(req.body) ? req.body : Buffer.alloc(0));
    res.json(await documentState(ctx, store.get(req.params.id)));
  });

  // Another user's lock: a JSON lock for a document of the JSON interface
  // ({stealable} decides whether the agent may take it over), a WebDAV lock
  // taken by that user for one of the form/WebDAV interface.
  r.post('/documents/:id/foreign-lock', json, async (req, res) => {
    const doc = store.get(req.params.id);
    const user = req.body?.user ?? 'bob';
    if (doc.kind === 'json') {
      store.update(doc.id, {
        jsonLock: { creator: user, stealable: req.body?.stealable === true, token: `${crypto.randomUUID()}:${Date.now()}`, created: new Date().toISOString() },
      });
    } else {
      const { token } = await ctx.issueToken({ user, action: 'checkout', documents: [doc.id], base: selfBase(ctx) });
      const reply = await selfRequest(ctx, {
        method: 'LOCK',
        path: `/docs/${encodeURIComponent(doc.id)}`,
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'text/xml; charset="utf-8"', Timeout: 'Second-86400', Depth: '0' },
        body: LOCK_BODY,
      });
      if (reply.status !== 200) throw new HttpError(409, `Could not lock as ${user}: ${reply.status} ${reply.body}`);
    }
    res.json(await documentState(ctx, store.get(doc.id)));
  });

  r.delete('/documents/:id/locks', async (req, res) => {
    const doc = store.get(req.params.id);
    store.update(doc.id, { jsonLock: null });
    await webdav.clearLocks(doc.id);
    res.json(await documentState(ctx, doc));
  });

  r.get('/crash-reports', (req, res) => res.json({ reports: crashReports.reports }));
  r.delete('/crash-reports', (req, res) => {
    crashReports.clear();
    res.status(204).end();
  });

  // Back to a quiet server: no journal, faults, crash reports, locks or
  // checkouts. Documents, their content and versions stay.
  r.post('/reset', async (req, res) => {
    journal.clear();
    faults.clear();
    crashReports.clear();
    for (const doc of store.list()) {
      store.update(doc.id, { jsonLock: null, checkedOutBy: null, hasPendingChanges: false });
      await webdav.clearLocks(doc.id);
    }
    res.status(204).end();
  });

  r.use((req, res) => res.status(404).json({ error: 'No such test control.' }));
  // eslint-disable-next-line no-unused-vars
  r.use((err, req, res, next) => {
    res.status(err.status ?? 500).json({ error: err.message });
  });
  return r;
}
