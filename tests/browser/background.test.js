// The extension's own rules, outside a browser: the cookie lines it hands to Brennoway (the Netscape
// format the engine reads), which partitioned cookies go with a page, and the take-over's file
// patterns. background.js runs in a context of its own with a browser object that only takes the
// listeners it registers.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const vm = require('node:vm');

function loadBackground() {
  const listener = { addListener() {} };
  const chrome = {
    runtime: { onInstalled: listener, onStartup: listener, onMessage: listener, id: 'test' },
    contextMenus: { onClicked: listener },
    downloads: { onCreated: listener },
  };
  const context = vm.createContext({ chrome, URL, navigator: { userAgent: 'UA' } });
  const source = fs.readFileSync(path.join(__dirname, '..', '..', 'browser', 'background.js'), 'utf8');
  vm.runInContext(source + '\n;({ cookieLine, inPartitionOf, matchesPatterns })', context);
  return vm.runInContext('({ cookieLine, inPartitionOf, matchesPatterns })', context);
}

const { cookieLine, inPartitionOf, matchesPatterns } = loadBackground();

test('cookie lines', () => {
  const base = { name: 'sid', value: 'v1', path: '/', secure: false, httpOnly: false, session: true };
  const cases = [
    [{ ...base, domain: 'files.example', hostOnly: true }, 'files.example\tFALSE\t/\tFALSE\t0\tsid\tv1'],
    [{ ...base, domain: '.example', hostOnly: false }, '.example\tTRUE\t/\tFALSE\t0\tsid\tv1'],
    [{ ...base, domain: 'example', hostOnly: false }, '.example\tTRUE\t/\tFALSE\t0\tsid\tv1'],
    [
      { ...base, domain: 'a.example', hostOnly: true, secure: true, httpOnly: true, session: false, expirationDate: 1900000000.7, path: '/dl' },
      '#HttpOnly_a.example\tFALSE\t/dl\tTRUE\t1900000000\tsid\tv1',
    ],
    [{ ...base, domain: 'a.example', hostOnly: true, value: 'two\twords' }, null],
    [{ ...base, domain: 'a.example', hostOnly: true, name: 'x\ny' }, null],
  ];
  for (const [cookie, line] of cases) assert.equal(cookieLine(cookie), line, JSON.stringify(cookie));
});

test('partitioned cookies go with pages under their top-level site', () => {
  const cookie = (site) => ({ partitionKey: site === undefined ? undefined : { topLevelSite: site } });
  const cases = [
    [cookie(undefined), 'https://a.example/page', true],
    [cookie('https://example.org'), 'https://example.org/page', true],
    [cookie('https://example.org'), 'https://www.example.org/page', true],
    [cookie('https://example.org'), 'https://badexample.org/page', false],
    [cookie('https://example.org'), 'http://example.org/page', false],
    [cookie('https://example.org'), 'not a url', false],
  ];
  for (const [c, page, expected] of cases) assert.equal(inPartitionOf(c, page), expected, `${JSON.stringify(c)} ${page}`);
});

test('take-over file patterns', () => {
  const cases = [
    ['a.zip', '', true],
    ['a.zip', '*.zip *.iso', true],
    ['A.ISO', '*.zip, *.iso', true],
    ['a.zip.html', '*.zip', false],
    ['setup-1.2.exe', 'setup-?.?.exe', true],
    ['a+b.zip', 'a+b.zip', true],
    ['axb.zip', 'a.b.zip', false],
  ];
  for (const [name, patterns, expected] of cases) assert.equal(matchesPatterns(name, patterns), expected, `${name} ${patterns}`);
});
