// The development document-management server: documents of two kinds of
// server behind one HTTP listener.
//
// Every document has a kind, switched per document:
//   json  the JSON interface: API checkout (POST) with a status endpoint,
//         JSON lock and unlock, resumable (tus) upload, JSON check-in;
//   form  the form/WebDAV interface: checkout GET with the form
//         authenticator, WebDAV LOCK/UNLOCK/PUT, multipart form upload,
//         check-in by form post or plain GET.
// Both kinds share the metadata endpoint, the download, cancel checkout, the
// template files, the checkout-URL endpoint and the credential-refresh page.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import crypto from 'node:crypto';
import { isDeepStrictEqual } from 'node:util';
import express from 'express';

import { DocumentStore, HttpError } from './store.js';
import { TokenService, ACTIONS, safeEqual, fingerprint } from './tokens.js';
import { Journal, Faults, instrument } from './traffic.js';
import { WebDav } from './webdav.js';
import { ResumableUploads, readMultipart, discardFiles } from './uploads.js';
import { CrashReports } from './crash_reports.js';
import { connectXml, docugateXml } from './templates.js';
import { indexPage, reauthPage } from './pages.js';
import { controlRouter, CONTROL_PREFIX } from './control.js';
import { seed as seedSamples, docx, odt } from './samples.js';

export const METADATA_PATH = '/api/metadata';

// What each token action may do with the documents it names.
const CAPABILITIES = {
  checkout: ['read', 'write', 'template'],
  oneoffixx: ['read', 'template'],
  docugate: ['read', 'template'],
  attach: ['read'],
  view: ['read'],
};

const BODY_METHODS = new Set(['POST', 'PUT', 'PATCH']);

// The request's cookies by name: values unquoted and percent-decoded.
function cookies(req) {
  const jar = {};
  for (const pair of (req.get('Cookie') ?? '').split(';')) {
    const eq = pair.indexOf('=');
    if (eq <= 0) continue;
    let value = pair.slice(eq + 1).trim();
    if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.slice(1, -1);
    try {
      value = decodeURIComponent(value);
    } catch {
      // kept as sent
    }
    jar[pair.slice(0, eq).trim()] ??= value;
  }
  return jar;
}

// True when an Accept header admits the media type (its parameters aside). A request without
// Accept is refused where the agent is meant to send one: that is what shows a missing header.
export function admits(accept, type) {
  if (!accept) return false;
  const wanted = type.split(';')[0].trim().toLowerCase();
  const major = wanted.split('/')[0];
  return accept.split(',').some((range) => {
    const [media, ...params] = range.split(';').map((p) => p.trim().toLowerCase());
    const q = params.find((p) => p.startsWith('q='));
    if (q && Number(q.slice(2)) === 0) return false;
    return media === '*/*' || media === `${major}/*` || media === wanted;
  });
}

// Route middleware: 406 unless the request's Accept admits what the endpoint answers (a type, or
// a function of the request giving one).
const requireAccept = (type) => (req, res, next) => {
  const wanted = typeof type === 'function' ? type(req) : type;
  if (wanted && !admits(req.get('Accept'), wanted)) {
    res.status(406).type('text/plain').send(`Not Acceptable: this answers ${wanted}.\n`);
    return;
  }
  next();
};
const JSON_TYPE = 'application/json';

// Endpoint paths as the metadata names them, relative to the document.
export const ENDPOINTS = {
  download: '@@download',
  connectXml: '@@connect-xml',
  docugateXml: '@@docugate-xml',
  reauth: '@@reauth',
};

function loadSecret(stateDir, given) {
  if (given) return given;
  const file = path.join(stateDir, 'secret');
  if (fs.existsSync(file)) return fs.readFileSync(file, 'utf8').trim();
  const secret = crypto.randomBytes(32).toString('hex');
  fs.writeFileSync(file, `${secret}\n`, { mode: 0o600 });
  return secret;
}

export async function createDevServer({
  stateDir, secret, seed = false, publicUrl = null, defaultUser = 'alice', verbose = false,
}) {
  fs.mkdirSync(stateDir, { recursive: true });
  const tokens = new TokenService(loadSecret(stateDir, secret));
  const store = new DocumentStore(stateDir);
  if (seed && store.isEmpty()) seedSamples(store);
  const journal = new Journal(path.join(stateDir, 'journal.jsonl'));
  const faults = new Faults();
  const webdav = new WebDav({ store, mount: '/docs' });
  const uploads = new ResumableUploads({ store, directory: path.join(stateDir, 'tus') });
  const crashReports = new CrashReports({
    file: path.join(stateDir, 'crash-reports.jsonl'), key: tokens.crashReportKey(),
  });
  const internalKey = crypto.randomBytes(16).toString('hex');

  // Behind a TLS front (the tests' proxy set-up) the front says so; addresses then use https.
  const baseUrl = (req) => publicUrl
    ?? `${req.headers['x-forwarded-proto'] === 'https' ? 'https' : 'http'}://${req.headers.host}`;
  const docUrl = (base, id) => `${base}/docs/${encodeURIComponent(id)}`;

  async function issueToken({ user = defaultUser, action = 'checkout', documents, flags, expiresIn, forged, base }) {
    if (!ACTIONS.includes(action)) throw new HttpError(400, `Unknown action "${action}".`);
    if (!Array.isArray(documents) || documents.length === 0) {
      throw new HttpError(400, 'A token names at least one document.');
    }
    for (const id of documents) store.get(id);
    store.rememberUser(user);
    const claims = { sub: user, action, url: `${base}${METADATA_PATH}`, documents };
    if (action === 'attach') claims.flags = flags ?? [];
    const token = await tokens.issue(claims, { expiresIn, forged });
    return { token, dataString: `dv:${token}`, fingerprint: fingerprint(token), claims };
  }

  // Who sent the request: { user, scheme, claims? }, or { error }.
  async function authenticate(req) {
    const header = req.get('Authorization');
    if (!header) {
      const session = cookies(req).__ac;
      if (session === undefined) return { error: 'Authorization required.' };
      const user = tokens.sessionUser(session);
      return user ? { user, scheme: 'cookie' } : { error: 'Invalid session cookie.' };
    }
    const bearer = /^Bearer\s+(\S+)\s*$/i.exec(header);
    if (bearer) {
      const result = await tokens.verify(bearer[1]);
      if (!result.ok) return { error: `Invalid token: ${result.reason}.` };
      return { user: result.claims.sub, scheme: 'bearer', claims: result.claims };
    }
    const basic = /^Basic\s+(\S+)\s*$/i.exec(header);
    if (basic) {
      const text = Buffer.from(basic[1], 'base64').toString('utf8');
      const colon = text.indexOf(':');
      const user = text.slice(0, colon);
      if (colon > 0 && safeEqual(text.slice(colon + 1), tokens.password(user))) {
        return { user, scheme: 'basic' };
      }
      return { error: 'Invalid user name or password.' };
    }
    return { error: 'Unsupported authorization scheme.' };
  }

  function refuseCredentials(res, message) {
    res.status(401)
      .set('WWW-Authenticate', 'Bearer realm="devserver", error="invalid_token"')
      .json({ error: message });
  }

  // Checks the credentials of a request for one document and what they allow.
  // Resolves to the document, or to null after answering the request.
  async function authorize(req, res, id, capability) {
    const auth = await authenticate(req);
    if (auth.error) {
      refuseCredentials(res, auth.error);
      return null;
    }
    req.auth = auth;
    if (req.journalEntry) req.journalEntry.user = auth.user;
    const doc = store.find(id);
    if (!doc) {
      res.status(404).json({ error: `No document "${id}".` });
      return null;
    }
    if (auth.scheme === 'bearer') {
      const { claims } = auth;
      if (!Array.isArray(claims.documents) || !claims.documents.includes(id)) {
        res.status(403).json({ error: 'The token does not name this document.' });
        return null;
      }
      if (!(CAPABILITIES[claims.action] ?? []).includes(capability)) {
        res.status(403).json({ error: `A "${claims.action}" token does not allow this.` });
        return null;
      }
    }
    req.document = doc;
    return doc;
  }

  // Route middleware: credentials for the document in :id, and the kind of
  // interface the endpoint belongs to (an endpoint of the other kind does not
  // exist for the document).
  const documentRoute = (capability, kind = null) => async (req, res, next) => {
    const doc = await authorize(req, res, req.params.id, capability);
    if (!doc) return;
    if (kind && doc.kind !== kind) {
      res.status(404).json({ error: `Document "${doc.id}" has the ${doc.kind} interface; this endpoint belongs to the ${kind} interface.` });
      return;
    }
    next();
  };

  const authenticatorOk = (value, user) => typeof value === 'string' && safeEqual(value, tokens.csrfToken(user));
  const checkedOutByUser = (doc, user) => doc.checkedOutBy === user;

  function payload(doc, base, action, user) {
    const p = {
      'document-url': docUrl(base, doc.id),
      id: doc.id,
      title: doc.title,
      filename: doc.filename,
      'content-type': doc.contentType,
      version: doc.version,
      has_pending_changes: doc.hasPendingChanges,
      checked_out_by: doc.checkedOutBy,
      bcc: doc.bcc,
      download: ENDPOINTS.download,
      checkout: 'checkout',
      cancelcheckout: 'cancelcheckout',
      reauth: doc.kind === 'json' ? ENDPOINTS.reauth : '',
    };
    if (doc.kind === 'json') {
      Object.assign(p, { status: 'status', lock: 'lock', unlock: 'unlock', upload: 'upload', checkin: 'checkin' });
    } else {
      Object.assign(p, {
        'upload-form': 'upload-form',
        'checkin-with-comment': 'checkin-with-comment',
        'checkin-without-comment': 'checkin-without-comment',
        'csrf-token': tokens.csrfToken(user),
      });
    }
    if (action === 'oneoffixx') p['connect-xml'] = ENDPOINTS.connectXml;
    if (action === 'docugate') p['docugate-xml'] = ENDPOINTS.docugateXml;
    return p;
  }

  function jsonLockReply(lock) {
    return {
      locked: true, creator: lock.creator, stealable: lock.stealable, token: lock.token,
      created: lock.created, name: lock.stealable ? 'document.lock.stealable' : 'document.lock',
    };
  }

  function newJsonLock(user) {
    return { creator: user, stealable: false, token: `${crypto.randomUUID()}:${Date.now()}`, created: new Date().toISOString() };
  }

  // The user of a browser page: ?user=, then the cookie set by the list page.
  function pageUser(req) {
    if (typeof req.query.user === 'string' && req.query.user) return req.query.user;
    const m = /(?:^|;\s*)dv_user=([^;]+)/.exec(req.get('Cookie') ?? '');
    return m ? decodeURIComponent(m[1]) : defaultUser;
  }

  async function sendReauthPage(req, res, doc, user) {
    const { dataString } = await issueToken({ user, action: 'checkout', documents: [doc.id], base: baseUrl(req) });
    res.type('html').send(reauthPage({ doc, user, link: dataString }));
  }

  const app = express();
  app.disable('x-powered-by');
  app.set('etag', false);
  app.set('query parser', 'simple');

  const ctx = {
    store, tokens, journal, faults, webdav, crashReports, issueToken, defaultUser, stateDir, internalKey,
    server: null, publicUrl,
  };
  app.use(CONTROL_PREFIX, controlRouter(ctx));
  // Like strict servers and proxies: a request of a method with a body says how long it is.
  app.use((req, res, next) => {
    if (BODY_METHODS.has(req.method) && req.headers['content-length'] === undefined
        && req.headers['transfer-encoding'] === undefined) {
      res.status(411).type('text/plain').send('Length Required.\n');
      return;
    }
    next();
  });
  app.use(crashReports.router());

  // --- Pages -------------------------------------------------------------

  app.get('/', async (req, res) => {
    const user = pageUser(req);
    const base = baseUrl(req);
    const rows = [];
    for (const doc of store.list()) {
      const link = async (action, flags) =>
        (await issueToken({ user, action, documents: [doc.id], flags, base })).dataString;
      rows.push({
        doc,
        links: {
          edit: await link('checkout'),
          view: await link('view'),
          attach: await link('attach', []),
          attachLinks: await link('attach', ['-attach']),
          oneoffixx: await link('oneoffixx'),
          docugate: await link('docugate'),
        },
      });
    }
    res.set('Set-Cookie', `dv_user=${encodeURIComponent(user)}; Path=/; SameSite=Lax`);
    res.type('html').send(indexPage({ user, rows }));
  });

  app.post('/documents', express.urlencoded({ extended: false }), (req, res) => {
    const { title, filename, kind } = req.body ?? {};
    store.create({ title, filename, kind, contentType: mimeType(filename), content: emptyContent(filename ?? '') });
    res.redirect(303, '/');
  });

  app.post('/documents/:id/kind', express.urlencoded({ extended: false }), (req, res) => {
    store.update(req.params.id, { kind: req.body?.kind });
    res.redirect(303, '/');
  });

  // --- Metadata ----------------------------------------------------------

  app.post(METADATA_PATH, express.json({ limit: '1mb' }), async (req, res) => {
    const auth = await authenticate(req);
    if (auth.error || auth.scheme !== 'bearer') {
      refuseCredentials(res, auth.error ?? 'A token is required.');
      return;
    }
    if (req.journalEntry) req.journalEntry.user = auth.user;
    if (!admits(req.get('Accept'), JSON_TYPE)) {
      res.status(406).type('text/plain').send(`Not Acceptable: this answers ${JSON_TYPE}.\n`);
      return;
    }
    const { claims } = auth;
    if (req.body === undefined || !isDeepStrictEqual(req.body, claims.documents)) {
      res.status(400).json({ error: 'The body must be the token\'s "documents" claim as JSON.' });
      return;
    }
    const base = baseUrl(req);
    const docs = claims.documents.map((id) => store.find(id));
    if (docs.some((d) => !d)) {
      res.status(404).json({ error: 'A document of the token no longer exists.' });
      return;
    }
    res.json(docs.map((doc) => payload(doc, base, claims.action, auth.user)));
  });

  // --- Document endpoints --------------------------------------------------

  const D = '/docs/:id';

  app.get(`${D}/${ENDPOINTS.download}`, documentRoute('read'), requireAccept((req) => req.document.contentType), (req, res) => {
    const doc = req.document;
    if (req.query._authenticator !== undefined && !authenticatorOk(req.query._authenticator, req.auth.user)) {
      res.status(403).json({ error: 'Invalid authenticator.' });
      return;
    }
    const file = store.contentPath(doc.id);
    const size = fs.statSync(file).size;
    res.writeHead(200, {
      'Content-Type': doc.contentType,
      'Content-Length': size,
      'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(doc.filename)}`,
    });
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const stream = fs.createReadStream(file);
    stream.on('error', () => res.destroy());
    stream.pipe(res);
  });

  app.all(`${D}/checkout`, async (req, res) => {
    if (req.method === 'GET' && req.query.reauth === '1') {
      // The credential-refresh page of a server without its own: the user
      // comes with the browser, so the authenticator tells who it is.
      const doc = store.get(req.params.id);
      const user = store.users().find((u) => authenticatorOk(req.query._authenticator, u)) ?? pageUser(req);
      await sendReauthPage(req, res, doc, user);
      return;
    }
    const doc = await authorize(req, res, req.params.id, 'write');
    if (!doc) return;
    const { user } = req.auth;
    const url = docUrl(baseUrl(req), doc.id);
    const acceptable = (answers) => {
      if (admits(req.get('Accept'), answers)) return true;
      res.status(406).type('text/plain').send(`Not Acceptable: this answers ${answers}.\n`);
      return false;
    };
    if (doc.kind === 'json') {
      if (req.method !== 'POST') {
        res.set('Allow', 'POST').status(405).json({ error: 'Check out with POST.' });
        return;
      }
      if (!acceptable(JSON_TYPE)) return;
      if (doc.checkedOutBy) {
        res.status(403).json({ error: 'Document is already checked out.', checked_out_by: doc.checkedOutBy });
        return;
      }
      store.checkout(doc.id, user);
      res.status(204).end();
      return;
    }
    if (req.method !== 'GET') {
      res.set('Allow', 'GET').status(405).type('text/plain').send('Check out with GET.\n');
      return;
    }
    if (!acceptable('text/plain')) return;
    if (!authenticatorOk(req.query._authenticator, user)) {
      res.status(403).type('text/plain').send('Invalid authenticator.\n');
      return;
    }
    if (doc.checkedOutBy && doc.checkedOutBy !== user) {
      // Like a form server, back to a page saying why.
      res.status(302).set('Location', `${url}/view`).type('text/plain').send('Checked out by another user.\n');
      return;
    }
    if (!doc.checkedOutBy) store.checkout(doc.id, user);
    res.status(302).set('Location', url).end();
  });

  app.get(`${D}/status`, documentRoute('read', 'json'), requireAccept(JSON_TYPE), (req, res) => {
    const doc = req.document;
    res.json({
      checked_out: doc.checkedOutBy !== null,
      checked_out_by: doc.checkedOutBy,
      locked: doc.jsonLock !== null,
      lock_creator: doc.jsonLock?.creator ?? null,
      version: doc.version,
      has_pending_changes: doc.hasPendingChanges,
    });
  });

  app.post(`${D}/lock`, documentRoute('write', 'json'), requireAccept(JSON_TYPE), (req, res) => {
    const doc = req.document;
    const { user } = req.auth;
    const lock = doc.jsonLock;
    if (!lock) {
      store.update(doc.id, { jsonLock: newJsonLock(user) });
      res.json(jsonLockReply(doc.jsonLock));
    } else if (lock.creator === user) {
      res.json(jsonLockReply(lock));
    } else if (lock.stealable) {
      // Taken over: the answer still names the previous holder.
      store.update(doc.id, { jsonLock: newJsonLock(user) });
      res.json({ ...jsonLockReply(doc.jsonLock), creator: lock.creator, stealable: true });
    } else {
      res.json(jsonLockReply(lock));
    }
  });

  app.post(`${D}/unlock`, documentRoute('write', 'json'), requireAccept(JSON_TYPE), (req, res) => {
    const doc = req.document;
    const lock = doc.jsonLock;
    if (lock && lock.creator !== req.auth.user) {
      res.json({ locked: true, creator: lock.creator });
      return;
    }
    store.update(doc.id, { jsonLock: null });
    res.json({ locked: false });
  });

  app.post(`${D}/upload`, documentRoute('write', 'json'), requireAccept(JSON_TYPE), async (req, res) => {
    const doc = req.document;
    const { user } = req.auth;
    if (!checkedOutByUser(doc, user)) {
      res.status(403).type('text/plain').send('Document not checked out.');
      return;
    }
    const metadata = req.get('Upload-Metadata') ?? '';
    if (!metadata.split(',').some((pair) => pair.trim().split(' ')[0] === 'filename')) {
      res.status(400).type('text/plain').send('Upload-Metadata must name the filename.');
      return;
    }
    req.tusUpload = { docId: doc.id, user };
    await uploads.handle(req, res);
  });

  app.all(`${D}/upload/:uploadId`, documentRoute('write', 'json'), requireAccept(JSON_TYPE), async (req, res) => {
    const doc = req.document;
    const { user } = req.auth;
    const owner = uploads.owner(req.params.uploadId);
    if (!owner || owner.docId !== doc.id) {
      res.status(404).type('text/plain').send('No such upload.');
      return;
    }
    if (owner.user !== user) {
      res.status(403).type('text/plain').send('This upload belongs to another user.');
      return;
    }
    if (req.method === 'PATCH') {
      if (!checkedOutByUser(doc, user)) {
        res.status(403).type('text/plain').send('Document not checked out.');
        return;
      }
      const lock = doc.jsonLock;
      if (lock && (lock.creator !== user || req.get('Lock-Token') !== lock.token)) {
        res.status(423).type('text/plain').send('Document is locked: Lock-Token does not match the lock.');
        return;
      }
    }
    await uploads.handle(req, res);
  });

  app.post(`${D}/checkin`, documentRoute('write', 'json'), requireAccept(JSON_TYPE), express.json(), (req, res) => {
    const doc = req.document;
    const { user } = req.auth;
    const comment = req.body?.comment;
    if (req.body === undefined || typeof req.body !== 'object' || typeof comment !== 'string') {
      res.status(400).json({ error: 'Expected a JSON object with a "comment" text.' });
      return;
    }
    if (!checkedOutByUser(doc, user)) {
      res.status(412).json({ error: 'Document not checked out.' });
      return;
    }
    store.checkin(doc.id, user, comment);
    res.status(204).end();
  });

  app.post(`${D}/upload-form`, documentRoute('write', 'form'), async (req, res) => {
    const doc = req.document;
    const { user } = req.auth;
    const form = await readMultipart(req, () => store.tmpPath());
    if (req.journalEntry) req.journalEntry.formParts = form.parts;
    const fail = (status, message) => {
      discardFiles(form);
      res.status(status).type('text/plain').send(`${message}\n`);
    };
    if (!authenticatorOk(form.fields._authenticator, user)) return fail(403, 'Invalid authenticator.');
    if (form.fields['form.widgets.file.action'] !== 'replace') return fail(400, 'form.widgets.file.action must be "replace".');
    if (form.fields['form.buttons.upload'] === undefined) return fail(400, 'form.buttons.upload is missing.');
    const file = form.files['form.widgets.file'];
    if (!file) return fail(400, 'form.widgets.file is missing or has no file name.');
    if (!checkedOutByUser(doc, user)) return fail(412, 'Document not checked out.');
    const foreign = (await webdav.locks(doc.id)).filter((l) => l.user !== user);
    if (foreign.length) return fail(423, `Document is locked by ${foreign[0].user}.`);
    store.acceptUpload(doc.id, user, file.path);
    res.status(204).end();
    return undefined;
  });

  app.post(`${D}/checkin-with-comment`, documentRoute('write', 'form'), async (req, res) => {
    const doc = req.document;
    const { user } = req.auth;
    const form = await readMultipart(req, () => store.tmpPath());
    if (req.journalEntry) req.journalEntry.formParts = form.parts;
    discardFiles(form);
    if (!authenticatorOk(form.fields._authenticator, user)) {
      res.status(403).type('text/plain').send('Invalid authenticator.\n');
      return;
    }
    // The form as the server's page submits it: the button's own value, and the empty part
    // "foo" without a file name that makes the body multipart.
    if (form.fields['form.buttons.button_checkin'] !== 'Checkin') {
      res.status(400).type('text/plain').send('form.buttons.button_checkin must be "Checkin".\n');
      return;
    }
    const foo = form.parts.find((p) => p.name === 'foo');
    if (!foo || foo.filename || form.fields.foo !== '') {
      res.status(400).type('text/plain').send('The empty part "foo" without a file name is missing.\n');
      return;
    }
    if (!checkedOutByUser(doc, user)) {
      res.status(412).type('text/plain').send('Document not checked out.\n');
      return;
    }
    store.checkin(doc.id, user, form.fields['form.widgets.comment'] ?? '');
    res.status(302).set('Location', docUrl(baseUrl(req), doc.id)).end();
  });

  app.get(`${D}/checkin-without-comment`, documentRoute('write', 'form'), (req, res) => {
    const doc = req.document;
    const { user } = req.auth;
    if (!authenticatorOk(req.query._authenticator, user)) {
      res.status(403).type('text/plain').send('Invalid authenticator.\n');
      return;
    }
    if (!checkedOutByUser(doc, user)) {
      res.status(412).type('text/plain').send('Document not checked out.\n');
      return;
    }
    store.checkin(doc.id, user, '');
    res.status(302).set('Location', docUrl(baseUrl(req), doc.id)).end();
  });

  app.post(`${D}/cancelcheckout`, documentRoute('write'), requireAccept((req) => (req.document.kind === 'json' ? JSON_TYPE : null)), (req, res) => {
    const doc = req.document;
    if (!checkedOutByUser(doc, req.auth.user)) {
      res.status(412).json({ error: 'Document not checked out.' });
      return;
    }
    store.cancelCheckout(doc.id);
    if (doc.kind === 'json') res.status(204).end();
    else res.status(302).set('Location', docUrl(baseUrl(req), doc.id)).end();
  });

  app.get(`${D}/${ENDPOINTS.connectXml}`, documentRoute('template'), async (req, res) => {
    const doc = req.document;
    const { token } = await issueToken({ user: req.auth.user, action: 'checkout', documents: [doc.id], base: baseUrl(req) });
    res.type('application/xml').send(connectXml(doc, token));
  });

  app.get(`${D}/${ENDPOINTS.docugateXml}`, documentRoute('template'), requireAccept('text/xml'), (req, res) => {
    res.type('text/xml').send(docugateXml(req.document));
  });

  app.get(`${D}/dovrin_checkout_url`, documentRoute('template'), requireAccept(JSON_TYPE), async (req, res) => {
    const { dataString } = await issueToken({ user: req.auth.user, action: 'checkout', documents: [req.document.id], base: baseUrl(req) });
    res.json({ url: dataString });
  });

  app.get(`${D}/${ENDPOINTS.reauth}`, async (req, res) => {
    await sendReauthPage(req, res, store.get(req.params.id), pageUser(req));
  });

  const KNOWN = new Set(['checkout', 'status', 'lock', 'unlock', 'upload', 'checkin', 'upload-form',
    'checkin-with-comment', 'checkin-without-comment', 'cancelcheckout', 'dovrin_checkout_url',
    ...Object.values(ENDPOINTS)]);
  app.all(`${D}/:endpoint`, (req, res, next) => {
    if (!KNOWN.has(req.params.endpoint)) return next();
    res.status(405).json({ error: `${req.method} is not allowed on ${req.params.endpoint}.` });
    return undefined;
  });

  // The document address itself: WebDAV.
  app.use('/docs', ...webdav.middleware(authorize));

  app.use((req, res) => res.status(404).json({ error: 'Not found.' }));
  // eslint-disable-next-line no-unused-vars
  app.use((err, req, res, next) => {
    const status = err.status ?? err.statusCode ?? 500;
    if (status >= 500 || verbose) process.stderr.write(`devserver: ${req.method} ${req.url}: ${err.stack ?? err}\n`);
    if (res.headersSent) {
      res.destroy();
      return;
    }
    res.status(status).json({ error: err.message, ...(err.extra ?? {}) });
  });

  const handler = instrument(app, journal, faults,
    (req, pathname) => pathname.startsWith(CONTROL_PREFIX) || req.headers['x-devserver-internal'] === internalKey);
  const server = http.createServer((req, res) => {
    if (verbose) {
      const start = Date.now();
      res.on('close', () => process.stderr.write(`devserver: ${req.method} ${req.url} -> ${res.statusCode} (${Date.now() - start} ms)\n`));
    }
    handler(req, res);
  });
  ctx.server = server;

  return {
    server,
    store,
    tokens,
    journal,
    faults,
    issueToken,
    listen(port = 0, host = '127.0.0.1') {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => resolve(server.address().port));
      });
    },
    close() {
      return new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    },
  };
}

const MIME_TYPES = {
  '.docx': 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  '.xlsx': 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  '.pptx': 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  '.odt': 'application/vnd.oasis.opendocument.text',
  '.ods': 'application/vnd.oasis.opendocument.spreadsheet',
  '.pdf': 'application/pdf',
  '.txt': 'text/plain',
  '.html': 'text/html',
};

// A new document from the page: an empty but valid file where the format needs one.
function emptyContent(filename) {
  if (/\.docx$/i.test(filename)) return docx('');
  if (/\.odt$/i.test(filename)) return odt('');
  return Buffer.alloc(0);
}

export function mimeType(filename) {
  return MIME_TYPES[path.extname(filename ?? '').toLowerCase()] ?? 'application/octet-stream';
}
