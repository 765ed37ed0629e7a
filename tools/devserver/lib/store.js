// The server's documents: their content files, checked-in versions and the
// per-document state (kind of interface, version, checkout, JSON lock).
//
// Layout below the state directory:
//   state.json            documents and known users
//   documents/<id>        current content (also the WebDAV root)
//   versions/<id>/<n>     content of checked-in version n
//   tmp/                  uploads in progress
//
// WebDAV lock state lives in "<id>.nephelemeta" files beside the content; it
// and the JSON locks are cleared at every start, so locks never outlive a run.

import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

export const KINDS = ['json', 'form'];
const ID_PATTERN = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/;

export class HttpError extends Error {
  constructor(status, message, extra = {}) {
    super(message);
    this.status = status;
    this.extra = extra;
  }
}

export class DocumentStore {
  constructor(dir) {
    this.dir = dir;
    this.statePath = path.join(dir, 'state.json');
    this.documentsDir = path.join(dir, 'documents');
    this.versionsDir = path.join(dir, 'versions');
    this.tmpDir = path.join(dir, 'tmp');
    for (const d of [this.documentsDir, this.versionsDir, this.tmpDir]) {
      fs.mkdirSync(d, { recursive: true });
    }
    this.state = { documents: {}, users: [] };
    if (fs.existsSync(this.statePath)) {
      this.state = JSON.parse(fs.readFileSync(this.statePath, 'utf8'));
    }
    this.#startRun();
  }

  // Locks belong to one run of the server.
  #startRun() {
    for (const name of fs.readdirSync(this.documentsDir)) {
      if (name.endsWith('.nephelemeta')) fs.rmSync(path.join(this.documentsDir, name));
    }
    for (const name of fs.readdirSync(this.tmpDir)) {
      fs.rmSync(path.join(this.tmpDir, name), { recursive: true, force: true });
    }
    for (const doc of Object.values(this.state.documents)) doc.jsonLock = null;
    this.save();
  }

  save() {
    const tmp = `${this.statePath}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify(this.state, null, 2));
    fs.renameSync(tmp, this.statePath);
  }

  isEmpty() {
    return Object.keys(this.state.documents).length === 0;
  }

  list() {
    return Object.values(this.state.documents).sort((a, b) =>
      a.id.localeCompare(b.id, 'en', { numeric: true }),
    );
  }

  find(id) {
    return Object.hasOwn(this.state.documents, id) ? this.state.documents[id] : null;
  }

  get(id) {
    const doc = this.find(id);
    if (!doc) throw new HttpError(404, `No document "${id}".`);
    return doc;
  }

  contentPath(id) {
    return path.join(this.documentsDir, id);
  }

  tmpPath() {
    return path.join(this.tmpDir, crypto.randomBytes(8).toString('hex'));
  }

  create({ id, title, filename, contentType, kind = 'json', bcc, content = Buffer.alloc(0) }) {
    if (id == null) id = this.#nextId();
    if (!ID_PATTERN.test(id)) throw new HttpError(400, `Invalid document id "${id}".`);
    if (this.find(id)) throw new HttpError(409, `Document "${id}" exists.`);
    if (!KINDS.includes(kind)) throw new HttpError(400, `Unknown kind "${kind}".`);
    if (!filename) throw new HttpError(400, 'A document needs a filename.');
    const doc = {
      id,
      title: title ?? filename.replace(/\.[^.]*$/, ''),
      filename,
      contentType: contentType ?? 'application/octet-stream',
      kind,
      bcc: bcc ?? `dossier-${id}@devserver.invalid`,
      version: 0,
      checkedOutBy: null,
      hasPendingChanges: false,
      jsonLock: null,
      history: [{ version: 0, user: null, comment: 'created', time: new Date().toISOString() }],
    };
    fs.writeFileSync(this.contentPath(id), content);
    this.#saveVersion(id, 0);
    this.state.documents[id] = doc;
    this.save();
    return doc;
  }

  update(id, fields) {
    const doc = this.get(id);
    if (fields.kind !== undefined && !KINDS.includes(fields.kind)) {
      throw new HttpError(400, `Unknown kind "${fields.kind}".`);
    }
    for (const key of ['title', 'filename', 'contentType', 'kind', 'bcc', 'checkedOutBy',
      'hasPendingChanges', 'jsonLock']) {
      if (fields[key] !== undefined) doc[key] = fields[key];
    }
    this.save();
    return doc;
  }

  // Replaces the content by a finished upload file (moved, not copied) and
  // records the change: pending while the document is checked out, a new
  // version otherwise.
  acceptUpload(id, user, file) {
    const doc = this.get(id);
    fs.renameSync(file, this.contentPath(id));
    this.contentChanged(id, user);
    return doc;
  }

  contentChanged(id, user) {
    const doc = this.get(id);
    if (doc.checkedOutBy) {
      doc.hasPendingChanges = true;
      this.save();
    } else {
      this.#newVersion(doc, user, 'saved without checkout');
    }
  }

  setContent(id, content) {
    this.get(id);
    const tmp = this.tmpPath();
    fs.writeFileSync(tmp, content);
    fs.renameSync(tmp, this.contentPath(id));
  }

  readContent(id) {
    this.get(id);
    return fs.readFileSync(this.contentPath(id));
  }

  checkout(id, user) {
    const doc = this.get(id);
    doc.checkedOutBy = user;
    doc.hasPendingChanges = false;
    this.save();
    return doc;
  }

  checkin(id, user, comment) {
    const doc = this.get(id);
    doc.checkedOutBy = null;
    doc.hasPendingChanges = false;
    if (doc.jsonLock && doc.jsonLock.creator === user) doc.jsonLock = null;
    this.#newVersion(doc, user, comment);
    return doc;
  }

  // Drops the changes made since checkout: back to the last checked-in version.
  cancelCheckout(id) {
    const doc = this.get(id);
    const saved = path.join(this.versionsDir, id, String(doc.version));
    if (fs.existsSync(saved)) fs.copyFileSync(saved, this.contentPath(id));
    if (doc.jsonLock && doc.jsonLock.creator === doc.checkedOutBy) doc.jsonLock = null;
    doc.checkedOutBy = null;
    doc.hasPendingChanges = false;
    this.save();
    return doc;
  }

  rememberUser(user) {
    if (!this.state.users.includes(user)) {
      this.state.users.push(user);
      this.save();
    }
  }

  users() {
    return this.state.users;
  }

  #newVersion(doc, user, comment) {
    doc.version += 1;
    doc.history.push({ version: doc.version, user, comment, time: new Date().toISOString() });
    this.#saveVersion(doc.id, doc.version);
    this.save();
  }

  #saveVersion(id, version) {
    const dir = path.join(this.versionsDir, id);
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(this.contentPath(id), path.join(dir, String(version)));
  }

  #nextId() {
    let n = 1;
    while (this.find(`doc-${n}`)) n += 1;
    return `doc-${n}`;
  }
}
