#!/usr/bin/env node
// Development document-management server for Dovrin.
//
//   node server.js --state DIR [--port 0] [--host 127.0.0.1] [--seed]
//                  [--secret TEXT] [--public-url URL] [--user NAME] [--verbose]
//
// Prints "READY <port>" as the first line on standard output once it listens;
// everything else goes to standard error. Stops on SIGTERM and SIGINT.

import { parseArgs } from 'node:util';
import path from 'node:path';
import { createDevServer } from './lib/app.js';

const USAGE = `usage: node server.js --state DIR [--port 0] [--host 127.0.0.1] [--seed]
                      [--secret TEXT] [--public-url URL] [--user NAME] [--verbose]`;

function fail(message) {
  process.stderr.write(`${message}\n${USAGE}\n`);
  process.exit(2);
}

let options;
try {
  ({ values: options } = parseArgs({
    options: {
      state: { type: 'string' },
      port: { type: 'string', default: '0' },
      host: { type: 'string', default: '127.0.0.1' },
      seed: { type: 'boolean', default: false },
      secret: { type: 'string' },
      'public-url': { type: 'string' },
      user: { type: 'string', default: 'alice' },
      verbose: { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
  }));
} catch (e) {
  fail(e.message);
}
if (options.help) {
  process.stdout.write(`${USAGE}\n`);
  process.exit(0);
}
if (!options.state) fail('--state DIR is required.');
const port = Number(options.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`Invalid port "${options.port}".`);

const devServer = await createDevServer({
  stateDir: path.resolve(options.state),
  secret: options.secret,
  seed: options.seed,
  publicUrl: options['public-url']?.replace(/\/+$/, '') ?? null,
  defaultUser: options.user,
  verbose: options.verbose,
});

let boundPort;
try {
  boundPort = await devServer.listen(port, options.host);
} catch (e) {
  process.stderr.write(`devserver: cannot listen on ${options.host}:${port}: ${e.message}\n`);
  process.exit(1);
}
process.stdout.write(`READY ${boundPort}\n`);

let stopping = false;
async function stop(signal) {
  if (stopping) return;
  stopping = true;
  process.stderr.write(`devserver: ${signal}, stopping\n`);
  await devServer.close();
  process.exit(0);
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
