// A loopback site that guards its files the way file hosts do: the page sets a session cookie, and a
// file answers 403 unless the request carries that cookie and the page as its Referer. Ranges are
// served as a download manager asks for them. Every request is logged with its headers.
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');

class GuardedSite {
  constructor() {
    this.secret = crypto.randomBytes(12).toString('hex');
    this.files = new Map();
    this.log = [];
  }

  addFile(name, size) {
    const body = crypto.randomBytes(size);
    this.files.set('/' + name, body);
    return body;
  }

  get pageUrl() {
    return `http://127.0.0.1:${this.port}/page.html`;
  }

  url(name) {
    return `http://127.0.0.1:${this.port}/${name}`;
  }

  page() {
    const links = [...this.files.keys()]
      .map((p) => `<p><a id="${p.slice(1).replace(/\W/g, '-')}" href="${p}" download>${p.slice(1)}</a></p>`)
      .join('\n');
    return `<!doctype html><html><head><meta charset="utf-8"><title>files</title></head><body>\n${links}\n</body></html>`;
  }

  handle(req, res) {
    const entry = { path: req.url, headers: req.headers, status: 0 };
    this.log.push(entry);
    const answer = (status, headers, body) => {
      entry.status = status;
      res.writeHead(status, headers);
      res.end(body);
    };
    if (req.url === '/page.html') {
      return answer(
        200,
        { 'Content-Type': 'text/html; charset=utf-8', 'Set-Cookie': `sid=${this.secret}; Path=/; HttpOnly; SameSite=Lax` },
        this.page(),
      );
    }
    const body = this.files.get(req.url);
    if (!body) return answer(404, { 'Content-Type': 'text/plain' }, 'not found');
    const cookies = (req.headers.cookie || '').split(/;\s*/);
    if (!cookies.includes(`sid=${this.secret}`) || req.headers.referer !== this.pageUrl) {
      return answer(403, { 'Content-Type': 'text/plain' }, 'forbidden');
    }
    const headers = {
      'Content-Type': 'application/octet-stream',
      'Content-Disposition': `attachment; filename="${req.url.slice(1)}"`,
      'Accept-Ranges': 'bytes',
      ETag: '"' + crypto.createHash('sha1').update(body).digest('hex') + '"',
    };
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    if (range) {
      const start = Number(range[1]);
      const end = range[2] === '' ? body.length - 1 : Math.min(Number(range[2]), body.length - 1);
      if (start >= body.length || end < start) {
        return answer(416, { 'Content-Range': `bytes */${body.length}` }, '');
      }
      headers['Content-Range'] = `bytes ${start}-${end}/${body.length}`;
      headers['Content-Length'] = String(end - start + 1);
      return answer(206, headers, body.subarray(start, end + 1));
    }
    headers['Content-Length'] = String(body.length);
    return answer(200, headers, body);
  }

  start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    return new Promise((resolve) => {
      this.server.listen(0, '127.0.0.1', () => {
        this.port = this.server.address().port;
        resolve();
      });
    });
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  // The requests for `name` that a download manager made (it asks for ranges; a browser does not).
  rangedRequests(name) {
    return this.log.filter((e) => e.path === '/' + name && e.headers.range);
  }
}

module.exports = { GuardedSite };
