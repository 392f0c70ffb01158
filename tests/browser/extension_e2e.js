// The extension in a real browser with the native messaging host installed for a private user, the
// engine started by the host on demand, and a loopback site whose files need the session cookie and
// the page as Referer:
//   1. the context menu's action on a link hands it over: the file is byte-exact in Brennoway's
//      download folder, fetched with the page's cookie, Referer and the browser's user agent;
//   2. with the take-over on, a clicked link is Brennoway's, and the browser keeps nothing of it;
//   3. with the engine gone (and the program it would be started from gone), a clicked link stays
//      the browser's own download and completes there.
// Usage: node extension_e2e.js chromium|firefox <build folder>   (under a display: xvfb-run)
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { FirefoxRdp } = require('./firefox_rdp');
const { GuardedSite } = require('./site');

const GECKO_ID = 'brennoway@brennoway.org';
const FILE_SIZE = 3 * 1024 * 1024 + 17;
// Guards against a hang, not measures: a sanitizer build on a loaded machine starts slowly.
const LAUNCH_TIMEOUT_MS = 120000;

const [browserName, buildArg] = process.argv.slice(2);
if (!['chromium', 'firefox'].includes(browserName) || !buildArg) {
  console.error('usage: node extension_e2e.js chromium|firefox <build folder>');
  process.exit(2);
}
const build = path.resolve(buildArg);

function step(text) {
  console.log(`[${browserName}] ${text}`);
}

async function waitFor(what, check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

function sameBytes(file, expected) {
  try {
    const got = fs.readFileSync(file);
    return got.length === expected.length && got.equals(expected);
  } catch {
    return false;
  }
}

// What the user has: a home, private runtime, state and settings folders, Brennoway's download
// folder and the browser's.
function makeUser() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `brennoway-${browserName}-`));
  const dirs = {};
  for (const name of ['home', 'run', 'config', 'state', 'data', 'cache', 'engine-downloads', 'browser-downloads', 'bin']) {
    dirs[name] = path.join(root, name);
    fs.mkdirSync(dirs[name], { mode: 0o700 });
  }
  const env = { ...process.env };
  for (const key of Object.keys(env)) if (key.startsWith('BRENNOWAY_') || key.startsWith('XDG_')) delete env[key];
  Object.assign(env, {
    HOME: dirs.home,
    XDG_RUNTIME_DIR: dirs.run,
    XDG_CONFIG_HOME: dirs.config,
    XDG_STATE_HOME: dirs.state,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    BRENNOWAY_DOWNLOAD_DIR: dirs['engine-downloads'],
  });
  return { root, dirs, env };
}

// The host as a package installs it: the program beside it, registered for this user.
function installHost(user) {
  const host = path.join(user.dirs.bin, 'brennoway-native-host');
  fs.copyFileSync(path.join(build, 'entry', 'brennoway-native-host'), host);
  fs.chmodSync(host, 0o755);
  fs.symlinkSync(path.join(build, 'entry', 'brennoway'), path.join(user.dirs.bin, 'brennoway'));
  execFileSync(host, ['--install-user'], { env: user.env, stdio: 'pipe' });
  return host;
}

function quitEngine(user) {
  spawnSync(path.join(build, 'entry', 'brennoway'), ['--api', 'quit'], { env: user.env, stdio: 'ignore', timeout: 20000 });
}

function engineSocket(user) {
  return path.join(user.dirs.run, `Brennoway.Api.v1.${process.getuid()}`);
}

async function launchChromium(user) {
  const profile = path.join(user.dirs.config, 'chromium');
  fs.mkdirSync(path.join(profile, 'Default'), { recursive: true });
  fs.writeFileSync(
    path.join(profile, 'Default', 'Preferences'),
    JSON.stringify({ download: { default_directory: user.dirs['browser-downloads'], prompt_for_download: false, directory_upgrade: true } }),
  );
  const extension = path.join(build, 'browser', 'chromium');
  const args = ['--no-first-run', '--password-store=basic', '--lang=en-US'];
  if (process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: process.env.BRENNOWAY_CHROMIUM || '/usr/bin/chromium',
    headless: false,
    pipe: true,
    userDataDir: profile,
    enableExtensions: [extension],
    env: user.env,
    args,
    timeout: LAUNCH_TIMEOUT_MS,
    protocolTimeout: LAUNCH_TIMEOUT_MS,
  });
  const target = await browser.waitForTarget(
    (t) => t.type() === 'service_worker' && t.url().startsWith('chrome-extension://'),
    { timeout: LAUNCH_TIMEOUT_MS },
  );
  const worker = await target.worker();
  return {
    browser,
    extensionUrl: target.url(),
    background: (expression) => worker.evaluate(`(async () => (${expression}))()`),
    close: () => browser.close(),
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function launchFirefox(user) {
  const port = await freePort();
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.BRENNOWAY_FIREFOX || '/usr/bin/firefox-esr',
    headless: false,
    env: user.env,
    args: ['--start-debugger-server', String(port)],
    timeout: LAUNCH_TIMEOUT_MS,
    protocolTimeout: LAUNCH_TIMEOUT_MS,
    extraPrefsFirefox: {
      'devtools.debugger.remote-enabled': true,
      'devtools.chrome.enabled': true,
      'devtools.debugger.prompt-connection': false,
      'intl.locale.requested': 'en-US',
      'browser.download.dir': user.dirs['browser-downloads'],
      'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true,
      'browser.download.always_ask_before_handling_new_types': false,
      'browser.download.start_downloads_in_tmp_dir': false,
      'browser.download.alwaysOpenPanel': false,
      'browser.download.panel.shown': true,
    },
  });
  await browser.installExtension(path.join(build, 'browser', 'firefox'));
  const rdp = await waitFor('the debugger server', () => FirefoxRdp.connect(port).catch(() => null), 20000);
  const console = await rdp.backgroundConsole(GECKO_ID);
  return {
    browser,
    background: (expression) => rdp.evaluate(console, expression),
    close: async () => {
      rdp.close();
      await browser.close();
    },
  };
}

// The extension's record of the browser's downloads of `url`.
function browserDownloads(session, url) {
  return session.background(`ext.downloads.search({ url: ${JSON.stringify(url)} })`);
}

async function main() {
  const user = makeUser();
  const site = new GuardedSite();
  const menuFile = site.addFile('by-menu.bin', FILE_SIZE);
  const takenFile = site.addFile('taken-over.bin', FILE_SIZE + 1);
  const keptFile = site.addFile('kept.bin', FILE_SIZE + 2);
  const selectedFile = site.addFile('selected.bin', FILE_SIZE + 3);
  const matchedFile = site.addFile('matched.bin', FILE_SIZE + 4);
  await site.start();
  installHost(user);
  let session;
  try {
    step('launching');
    session = browserName === 'chromium' ? await launchChromium(user) : await launchFirefox(user);
    const page = await session.browser.newPage();
    await page.goto(site.pageUrl);
    const userAgent = await page.evaluate(() => navigator.userAgent);
    // The tab showing the page, as the browser hands it to a menu click (Firefox's tabs.query matches
    // no URL with a port, so the tab is picked from all of them).
    const pageTab = `ext.tabs.query({}).then((tabs) => tabs.find((t) => t.url === ${JSON.stringify(site.pageUrl)}))`;
    assert.ok(!fs.existsSync(engineSocket(user)), 'an engine ran before the extension asked for one');

    step('1. the context menu action hands a link over');
    const accepted = await session.background(
      `${pageTab}.then((tab) => handleMenuClick(` +
        `{ menuItemId: 'brennoway-download', linkUrl: ${JSON.stringify(site.url('by-menu.bin'))}, pageUrl: ${JSON.stringify(site.pageUrl)} }, tab))`,
    );
    assert.equal(accepted, 1, 'Brennoway did not accept the link: ' + JSON.stringify(await session.background(`ext.storage.local.get('recent')`)));
    const menuTarget = path.join(user.dirs['engine-downloads'], 'by-menu.bin');
    await waitFor('the file byte-exact in Brennoway\'s folder', () => {
      if (site.rangedRequests('by-menu.bin').some((r) => r.status === 403)) {
        throw new Error("Brennoway's requests lack the session cookie or the Referer: " +
          JSON.stringify(site.rangedRequests('by-menu.bin').map((r) => r.headers)));
      }
      return sameBytes(menuTarget, menuFile);
    });
    const ranged = site.rangedRequests('by-menu.bin');
    assert.ok(ranged.length > 0, 'Brennoway never asked the server');
    for (const request of ranged) {
      assert.equal(request.status, 206, `a request without the session: ${JSON.stringify(request.headers)}`);
      assert.ok((request.headers.cookie || '').split(/;\s*/).includes(`sid=${site.secret}`));
      assert.equal(request.headers.referer, site.pageUrl);
      assert.equal(request.headers['user-agent'], userAgent);
    }
    assert.deepEqual(await browserDownloads(session, site.url('by-menu.bin')), []);
    // The cookie is a secret: neither the download folder (records included) nor a reply shows it.
    for (const name of fs.readdirSync(user.dirs['engine-downloads'])) {
      const bytes = fs.readFileSync(path.join(user.dirs['engine-downloads'], name));
      assert.ok(!bytes.includes(site.secret), `${name} in the download folder holds the cookie`);
    }
    const listed = spawnSync(path.join(build, 'entry', 'brennoway'), ['--api', 'list', '--no-launch'], { env: user.env });
    assert.equal(listed.status, 0, String(listed.stderr));
    assert.ok(String(listed.stdout).includes('by-menu.bin'), String(listed.stdout));
    assert.ok(!String(listed.stdout).includes(site.secret), 'the task list shows the cookie');

    step('2. the take-over hands a clicked link over, and the browser keeps nothing');
    const takeOverOptions = { takeOver: true, minSizeKiB: 1024, patterns: '*.bin' };
    if (browserName === 'chromium') {
      // Through the options page, as a user turns it on.
      const options = await session.browser.newPage();
      await options.goto(new URL('options.html', session.extensionUrl).href);
      await options.waitForSelector('body[data-ready]');
      assert.equal(await options.$eval('#takeOver', (e) => e.checked), false, 'the take-over is on before the user asked');
      await options.$eval('#minSizeKiB', (e) => {
        e.value = '';
      });
      await options.type('#minSizeKiB', '1024');
      await options.type('#patterns', '*.bin');
      await options.click('#takeOver');
      await options.waitForFunction(() => document.body.dataset.saved && JSON.parse(document.body.dataset.saved).takeOver);
      await options.close();
      const { options: saved } = await session.background(`ext.storage.local.get('options')`);
      assert.deepEqual(saved, takeOverOptions);
    } else {
      await session.background(`ext.storage.local.set({ options: ${JSON.stringify(takeOverOptions)} })`);
    }
    await page.click('#taken-over-bin');
    const takenTarget = path.join(user.dirs['engine-downloads'], 'taken-over.bin');
    await waitFor('the taken-over file byte-exact in Brennoway\'s folder', () => sameBytes(takenTarget, takenFile));
    const recent = await waitFor('the hand-over recorded', async () => {
      const { recent: list = [] } = await session.background(`ext.storage.local.get('recent')`);
      return list.find((e) => e.url === site.url('taken-over.bin'));
    });
    assert.equal(recent.ok, true);
    await waitFor('the browser\'s own download erased', async () => (await browserDownloads(session, site.url('taken-over.bin'))).length === 0);
    assert.ok(site.rangedRequests('taken-over.bin').every((r) => r.status === 206));

    step('the menu on a selection hands over the links inside it');
    await page.evaluate(() => {
      const range = document.createRange();
      range.selectNode(document.getElementById('selected-bin').parentNode);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    const fromSelection = await session.background(
      `${pageTab}.then((tab) => handleMenuClick(` +
        `{ menuItemId: 'brennoway-download', selectionText: 'selected.bin', pageUrl: ${JSON.stringify(site.pageUrl)} }, tab))`,
    );
    assert.equal(fromSelection, 1);
    await waitFor('the selected link byte-exact in Brennoway\'s folder', () =>
      sameBytes(path.join(user.dirs['engine-downloads'], 'selected.bin'), selectedFile));

    if (browserName === 'chromium') {
      // The extension's own pages open in a tab here (Firefox's automation may not navigate to them).
      step('the popup shows that Brennoway answers and what was handed over');
      const extensionUrl = new URL(session.extensionUrl);
      const popup = await session.browser.newPage();
      await popup.goto(new URL('popup.html', extensionUrl).href);
      await popup.waitForFunction(() => document.getElementById('status').className !== '');
      assert.equal(await popup.$eval('#status', (e) => e.textContent), 'Brennoway is answering.');
      const listed = await popup.$$eval('#recent li', (items) => items.map((li) => li.textContent));
      assert.ok(listed.some((t) => t.startsWith(site.url('by-menu.bin')) || t.startsWith('by-menu.bin')), JSON.stringify(listed));
      await popup.close();

      step('"download all links" hands over the links matching a typed pattern');
      const tabId = await session.background(`${pageTab}.then((tab) => tab.id)`);
      const all = await session.browser.newPage();
      await all.goto(new URL(`pattern.html?tab=${tabId}`, extensionUrl).href);
      await all.waitForFunction(() => document.querySelectorAll('#links li').length > 1);
      await all.$eval('#pattern', (e) => {
        e.value = '';
      });
      await all.type('#pattern', '*/matched.bin');
      await all.waitForFunction(() => document.querySelectorAll('#links li').length === 1);
      await all.click('#send');
      await all.waitForFunction(() => document.getElementById('done').textContent !== '');
      assert.equal(await all.$eval('#done', (e) => e.textContent), '1 handed to Brennoway');
      await waitFor('the matched link byte-exact in Brennoway\'s folder', () =>
        sameBytes(path.join(user.dirs['engine-downloads'], 'matched.bin'), matchedFile));
      await all.close();
    }

    step('3. with the engine gone, the browser keeps its own download');
    quitEngine(user);
    await waitFor('the engine gone', () => !fs.existsSync(engineSocket(user)), 20000);
    fs.unlinkSync(path.join(user.dirs.bin, 'brennoway'));
    await page.click('#kept-bin');
    const kept = await waitFor('the browser\'s download complete', async () => {
      const [item] = await browserDownloads(session, site.url('kept.bin'));
      return item && item.state === 'complete' ? item : null;
    });
    assert.ok(sameBytes(kept.filename, keptFile), `the browser's file ${kept.filename} is not the served one`);
    const { recent: after = [] } = await session.background(`ext.storage.local.get('recent')`);
    const refused = after.find((e) => e.url === site.url('kept.bin'));
    assert.ok(refused && refused.ok === false, 'the extension did not ask Brennoway first');
    assert.deepEqual(site.rangedRequests('kept.bin'), []);

    // Nothing of the links Brennoway took lies in the browser's folder, whole or in part.
    const left = fs.readdirSync(user.dirs['browser-downloads']).filter((f) => !f.startsWith('kept.bin'));
    assert.deepEqual(left, [], 'the browser saved files Brennoway took');
    step('passed');
  } finally {
    if (session) await session.close().catch(() => {});
    quitEngine(user);
    await site.stop();
    fs.rmSync(user.root, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`[${browserName}] FAILED:`, error && error.stack ? error.stack : error);
    process.exit(1);
  },
);
