// WebDAV on the document addresses, served by nephele with its file-system
// adapter (class 2: LOCK, refreshing LOCK, UNLOCK, PUT with the If header).
//
// What is adjusted, and why:
// - The agent sends UNLOCK's Lock-Token without angle brackets, as the
//   document-management servers it talks to accept. nephele cuts the first and
//   last character unconditionally, so the header is bracketed here first.
// - nephele answers a refresh or UNLOCK whose token is not the user's with a
//   207 Multi-Status that holds a 412. A client reading the status line takes
//   207 for success, so these answers become a plain 412 Precondition Failed.
// - nephele's file-system adapter writes a PUT body straight over the
//   document, so a cut connection leaves half a document. Here the body goes
//   to a temporary file that replaces the document once it is complete.
// - nephele refuses a LOCK without a non-empty owner (400) and answers a
//   write with a missing or wrong token with 423 Locked; both are left as
//   they are.

import fs from 'node:fs';
import { pipeline } from 'node:stream/promises';
import FileSystemAdapter from '@nephele/adapter-file-system';
import nepheleServer, { UnauthorizedError } from 'nephele';

const WEBDAV_METHODS = ['GET', 'HEAD', 'OPTIONS', 'PROPFIND', 'PUT', 'LOCK', 'UNLOCK'];
const WRITE_METHODS = ['PUT', 'LOCK', 'UNLOCK'];

class RequestUserAuthenticator {
  async authenticate(request) {
    if (!request.auth) throw new UnauthorizedError('Authentication required.');
    return { username: request.auth.user };
  }

  async cleanAuthentication() {}
}

function preconditionFailed(response, message) {
  response.status(412).type('text/plain').send(`${message}\n`);
  return false;
}

const plainPreconditionFailures = {
  async preLockRefresh(request, response, { method, resource }) {
    if (!request.get('If')) return undefined;
    const tokens = method.getRequestLockTockens(request);
    const locks = await method.getLocksByUser(request, response, resource, response.locals.user);
    const held = [...locks.resource, ...locks.depthInfinity].map((l) => l.token);
    if (tokens.length === 1 && held.includes(tokens[0])) return undefined;
    return preconditionFailed(response, 'The If header names no lock of this user on this resource.');
  },
  async beforeUnlock(_request, response, { lock }) {
    if (lock) return undefined;
    return preconditionFailed(response, 'The Lock-Token names no lock on this resource.');
  },
};

// Resources of the adapter whose content is replaced only by a complete body.
function withWholeWrites(adapter, tmpPath) {
  async function setStream(input) {
    const tmp = tmpPath();
    try {
      await pipeline(input, fs.createWriteStream(tmp));
      fs.renameSync(tmp, this.absolutePath);
      this.etag = undefined;
    } catch (e) {
      fs.rmSync(tmp, { force: true });
      throw e;
    }
  }
  for (const name of ['getResource', 'newResource']) {
    const original = adapter[name].bind(adapter);
    adapter[name] = async (...args) => {
      const resource = await original(...args);
      resource.setStream = setStream;
      return resource;
    };
  }
  return adapter;
}

export class WebDav {
  constructor({ store, mount = '/docs' }) {
    this.store = store;
    this.mount = mount;
    this.adapter = withWholeWrites(new FileSystemAdapter({ root: store.documentsDir }), () => store.tmpPath());
    this.handler = nepheleServer(
      { adapter: this.adapter, authenticator: new RequestUserAuthenticator(), plugins: [plainPreconditionFailures] },
      { maxLockTimeout: 1000 * 60 * 60 * 24 },
    );
  }

  // Express middleware to mount at `mount`. `authorize(req, res, id, capability)`
  // resolves to the document after checking the request's credentials, or
  // to null when it has answered the request itself.
  middleware(authorize) {
    const gate = async (req, res, next) => {
      const m = /^\/([^/]+)$/.exec(req.path);
      if (!m) {
        res.status(404).type('text/plain').send('Not found.\n');
        return;
      }
      const capability = WRITE_METHODS.includes(req.method) ? 'write' : 'read';
      const doc = await authorize(req, res, decodeURIComponent(m[1]), capability);
      if (!doc) return;
      if (!WEBDAV_METHODS.includes(req.method)) {
        res.set('Allow', WEBDAV_METHODS.join(', ')).status(405).type('text/plain').send('Method not allowed.\n');
        return;
      }
      if (WRITE_METHODS.includes(req.method) && doc.kind !== 'form') {
        res.set('Allow', 'GET, HEAD, OPTIONS, PROPFIND').status(405).type('text/plain')
          .send('This document has the JSON interface: lock it through its lock endpoint.\n');
        return;
      }
      const lockToken = req.headers['lock-token'];
      if (lockToken && !lockToken.trim().startsWith('<')) {
        req.headers['lock-token'] = `<${lockToken.trim()}>`;
      }
      if (req.method === 'PUT') {
        res.on('finish', () => {
          if (res.statusCode >= 200 && res.statusCode < 300) this.store.contentChanged(doc.id, req.auth.user);
        });
      }
      next();
    };
    return [gate, this.handler];
  }

  async #resource(id) {
    const base = new URL(`http://devserver${this.mount}/`);
    return this.adapter.getResource(new URL(id, base), base);
  }

  // The current (not expired) WebDAV locks of a document.
  async locks(id) {
    const now = Date.now();
    const locks = await (await this.#resource(id)).getLocks();
    return locks
      .filter((l) => !l.provisional && l.date.getTime() + l.timeout > now)
      .map((l) => ({ token: l.token, user: l.username, scope: l.scope, depth: l.depth,
        expires: new Date(l.date.getTime() + l.timeout).toISOString() }));
  }

  async clearLocks(id, user = null) {
    for (const lock of await (await this.#resource(id)).getLocks()) {
      if (user === null || lock.username === user) await lock.delete();
    }
  }
}
