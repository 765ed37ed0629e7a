// Receiver for the agent's crash reports: the crash-report service's store
// endpoint (one JSON event per POST) and its envelope endpoint, both
// authenticated by the project's public key in X-Sentry-Auth (or the
// "sentry_key" query parameter). Every accepted report is kept in memory and
// appended to crash-reports.jsonl in the state directory.

import fs from 'node:fs';
import crypto from 'node:crypto';
import express from 'express';

function parseAuth(req) {
  const fields = {};
  const header = req.get('X-Sentry-Auth');
  if (header) {
    for (const m of header.replace(/^\s*Sentry\s+/i, '').matchAll(/([\w]+)\s*=\s*([^,]*)/g)) {
      fields[m[1]] = m[2].trim();
    }
  }
  for (const [k, v] of Object.entries(req.query)) {
    if (k.startsWith('sentry_') && fields[k] === undefined) fields[k] = String(v);
  }
  return fields;
}

function parseEnvelope(buf) {
  let pos = 0;
  const line = () => {
    const end = buf.indexOf(10, pos);
    const out = buf.subarray(pos, end < 0 ? buf.length : end).toString('utf8');
    pos = end < 0 ? buf.length : end + 1;
    return out;
  };
  const header = JSON.parse(line());
  const items = [];
  while (pos < buf.length) {
    const raw = line();
    if (raw.trim() === '') continue;
    const itemHeader = JSON.parse(raw);
    let payload;
    if (typeof itemHeader.length === 'number') {
      payload = buf.subarray(pos, pos + itemHeader.length).toString('utf8');
      pos += itemHeader.length;
      if (buf[pos] === 10) pos += 1;
    } else {
      payload = line();
    }
    let parsed = payload;
    try { parsed = JSON.parse(payload); } catch { /* attachments stay text */ }
    items.push({ header: itemHeader, payload: parsed });
  }
  return { header, items };
}

export class CrashReports {
  constructor({ file, key }) {
    this.file = file;
    this.key = key;
    this.reports = [];
  }

  router() {
    const router = express.Router();
    const body = express.raw({ type: () => true, limit: '20mb' });
    const check = (req, res, next) => {
      const auth = parseAuth(req);
      if (!auth.sentry_key) {
        res.status(401).json({ detail: 'missing authorization information' });
        return;
      }
      if (auth.sentry_key !== this.key) {
        res.status(403).json({ detail: 'invalid api key' });
        return;
      }
      req.crashAuth = auth;
      next();
    };
    router.post('/api/:project/store/', check, body, (req, res) => {
      let event;
      try {
        event = JSON.parse(req.body.toString('utf8'));
      } catch {
        res.status(400).json({ detail: 'invalid event: not JSON' });
        return;
      }
      const id = event.event_id ?? crypto.randomUUID().replace(/-/g, '');
      this.#keep({ kind: 'store', project: req.params.project, client: req.crashAuth.sentry_client ?? null, event });
      res.json({ id });
    });
    router.post('/api/:project/envelope/', check, body, (req, res) => {
      let envelope;
      try {
        envelope = parseEnvelope(req.body);
      } catch {
        res.status(400).json({ detail: 'invalid envelope' });
        return;
      }
      this.#keep({ kind: 'envelope', project: req.params.project, client: req.crashAuth.sentry_client ?? null, ...envelope });
      res.json({ id: envelope.header.event_id ?? crypto.randomUUID().replace(/-/g, '') });
    });
    return router;
  }

  #keep(report) {
    const entry = { seq: this.reports.length + 1, time: new Date().toISOString(), ...report };
    this.reports.push(entry);
    fs.appendFileSync(this.file, `${JSON.stringify(entry)}\n`);
  }

  clear() {
    this.reports = [];
    fs.writeFileSync(this.file, '');
  }
}
