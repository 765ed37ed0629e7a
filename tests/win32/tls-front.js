// TLS in front of a plain HTTP server on loopback, for the Wine tests of proxies: accepts https on
// 127.0.0.1 with the given certificate and forwards each request to http://127.0.0.1:<backend>,
// telling the backend (X-Forwarded-Proto) that the client used https, so that the addresses the
// development server hands out lead back through the front.
//
//   node tls-front.js CERT KEY BACKEND_PORT   prints "READY <port>" once it listens
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const [cert, key, backend] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const upstream = http.request({
    host: '127.0.0.1', port: Number(backend), method: req.method, path: req.url,
    headers: { ...req.headers, 'x-forwarded-proto': 'https' },
  }, (answer) => {
    console.error(`${req.method} ${req.url} -> ${answer.statusCode}`);
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  upstream.on('error', (error) => {
    console.error(`${req.method} ${req.url} -> ${error.message}`);
    res.destroy();
  });
  req.pipe(upstream);
});
server.listen(0, '127.0.0.1', () => console.log(`READY ${server.address().port}`));
