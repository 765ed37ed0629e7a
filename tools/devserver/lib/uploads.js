// Receiving document content: resumable uploads (tus 1.0.0, @tus/server with
// its file store) and multipart form posts (busboy).

import fs from 'node:fs';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import Busboy from 'busboy';
import { Server as TusServer } from '@tus/server';
import { FileStore } from '@tus/file-store';

// Resumable uploads of the JSON interface. Creation is a POST to
// "<document>/upload"; the upload's address is "<document>/upload/<id>".
// Callers check credentials, checkout and lock before handing a request on,
// and put { docId, user } on the request as `req.tusUpload` for creations.
export class ResumableUploads {
  constructor({ store, directory }) {
    this.store = store;
    fs.rmSync(directory, { recursive: true, force: true });
    fs.mkdirSync(directory, { recursive: true });
    this.directory = directory;
    this.owners = new Map(); // upload id -> { docId, user }
    this.server = new TusServer({
      path: '/docs',
      // Behind the tests' TLS front the upload's address must say https.
      respectForwardedHeaders: true,
      datastore: new FileStore({ directory }),
      generateUrl: (req, { proto, host, id }) => {
        const creation = new URL(req.url).pathname.replace(/\/+$/, '');
        return `${proto}://${host}${creation}/${id}`;
      },
      getFileIdFromRequest: (_req, lastPath) => lastPath,
      onUploadCreate: async (req, upload) => {
        this.owners.set(upload.id, nodeRequest(req).tusUpload);
        return {};
      },
      onUploadFinish: async (_req, upload) => {
        const owner = this.owners.get(upload.id);
        const tmp = store.tmpPath();
        fs.copyFileSync(path.join(directory, upload.id), tmp);
        store.acceptUpload(owner.docId, owner.user, tmp);
        return {};
      },
    });
  }

  owner(uploadId) {
    return this.owners.get(uploadId) ?? null;
  }

  handle(req, res) {
    return this.server.handle(req, res);
  }
}

function nodeRequest(req) {
  return req.runtime?.node?.req ?? req.node?.req;
}

// Reads a multipart/form-data body. Fields are collected as text, files are
// written to temporary files. Resolves to
// { fields: {name: text}, files: {name: {filename, contentType, path, size}},
//   parts: [{name, filename?, contentType?, size}] } with parts in body order.
export function readMultipart(req, tmpPath) {
  return new Promise((resolve, reject) => {
    let busboy;
    try {
      busboy = Busboy({ headers: req.headers, limits: { fieldSize: 1024 * 1024 } });
    } catch (e) {
      reject(Object.assign(e, { status: 400 }));
      return;
    }
    const result = { fields: {}, files: {}, parts: [] };
    const writes = [];
    busboy.on('field', (name, value) => {
      result.fields[name] = value;
      result.parts.push({ name, size: Buffer.byteLength(value) });
    });
    busboy.on('file', (name, stream, info) => {
      const part = { name, filename: info.filename ?? null, contentType: info.mimeType, size: 0 };
      result.parts.push(part);
      if (!info.filename) {
        // A part without a file name is a field, whatever its content.
        const chunks = [];
        stream.on('data', (c) => chunks.push(c));
        writes.push(new Promise((done) => stream.on('end', () => {
          const value = Buffer.concat(chunks).toString('utf8');
          result.fields[name] = value;
          part.size = Buffer.byteLength(value);
          done();
        })));
        return;
      }
      const file = tmpPath();
      stream.on('data', (c) => { part.size += c.length; });
      writes.push(pipeline(stream, fs.createWriteStream(file)).then(() => {
        result.files[name] = { filename: info.filename, contentType: info.mimeType, path: file, size: part.size };
      }));
    });
    busboy.on('error', (e) => reject(Object.assign(e, { status: 400 })));
    busboy.on('close', () => Promise.all(writes).then(() => resolve(result), reject));
    req.on('aborted', () => reject(Object.assign(new Error('Request aborted.'), { status: 400 })));
    req.pipe(busboy);
  });
}

export function discardFiles(form) {
  for (const f of Object.values(form?.files ?? {})) fs.rm(f.path, { force: true }, () => {});
}
