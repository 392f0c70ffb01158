// Brennoway's extension: hands links to Brennoway through its native messaging host, with what the
// browser would send for them (the page as Referer, its cookies, its user agent). The same file is
// Chromium's service worker and Firefox's background script.
'use strict';

const ext = globalThis.browser ?? globalThis.chrome;
const HOST = 'org.brennoway.native_host';
const RECENT_KEEP = 10;
const DEFAULT_OPTIONS = { takeOver: false, minSizeKiB: 0, patterns: '' };

const MENU_LINK = 'brennoway-download';
const MENU_ALL = 'brennoway-download-all';

function text(name, substitutions) {
  return ext.i18n.getMessage(name, substitutions) || name;
}

function isHttp(url) {
  return typeof url === 'string' && /^https?:\/\//i.test(url);
}

// Netscape cookie-file lines, the format curl, wget and Brennoway read: domain, whether subdomains
// match, path, secure, expiry (0 for a session cookie), name, value; "#HttpOnly_" before the domain
// of an httpOnly cookie.
function cookieLine(c) {
  if (/[\t\r\n]/.test(c.name + c.value + c.domain + c.path)) return null;
  const subdomains = !c.hostOnly;
  let domain = c.domain;
  if (subdomains && !domain.startsWith('.')) domain = '.' + domain;
  if (!subdomains && domain.startsWith('.')) domain = domain.slice(1);
  if (c.httpOnly) domain = '#HttpOnly_' + domain;
  const expiry = c.session || !c.expirationDate ? 0 : Math.floor(c.expirationDate);
  return [domain, subdomains ? 'TRUE' : 'FALSE', c.path, c.secure ? 'TRUE' : 'FALSE', expiry, c.name, c.value].join('\t');
}

// A partitioned cookie goes with a request made under its top-level site: the page's host or a
// parent of it.
function inPartitionOf(cookie, pageUrl) {
  if (!cookie.partitionKey || !cookie.partitionKey.topLevelSite) return true;
  try {
    const page = new URL(pageUrl);
    const site = new URL(cookie.partitionKey.topLevelSite);
    return site.protocol === page.protocol && (page.hostname === site.hostname || page.hostname.endsWith('.' + site.hostname));
  } catch {
    return false;
  }
}

// The cookies the browser would send with `url`: its own store (a Firefox container's when the tab
// is in one), and the ones partitioned under the page's top-level site where the browser has them.
async function cookiesFor(url, tab, pageUrl) {
  const query = { url };
  if (tab && tab.cookieStoreId) query.storeId = tab.cookieStoreId;
  const seen = new Map();
  const add = (list) => {
    for (const c of list || []) {
      const partition = c.partitionKey ? c.partitionKey.topLevelSite || '' : '';
      if (partition && !(pageUrl && inPartitionOf(c, pageUrl))) continue;
      seen.set([c.domain, c.path, c.name, partition].join('\u0000'), c);
    }
  };
  add(await ext.cookies.getAll(query).catch(() => []));
  // An empty key asks for every partition (browsers without partitions refuse it).
  add(await ext.cookies.getAll({ ...query, partitionKey: {} }).catch(() => []));
  return [...seen.values()].map(cookieLine).filter(Boolean).join('\n');
}

async function recordRecent(entry) {
  const { recent = [] } = await ext.storage.local.get('recent');
  recent.unshift(entry);
  await ext.storage.local.set({ recent: recent.slice(0, RECENT_KEEP) });
}

// Sends one link; the host's (or the engine's) reply. A failure to reach the host is a reply too.
async function sendToBrennoway(url, { pageUrl, tab, fileName } = {}) {
  const message = { cmd: 'add', url, userAgent: navigator.userAgent };
  if (isHttp(pageUrl)) message.referer = pageUrl;
  const cookies = await cookiesFor(url, tab, pageUrl);
  if (cookies) message.cookies = cookies;
  if (fileName) message.fileName = fileName;
  let reply;
  try {
    reply = await ext.runtime.sendNativeMessage(HOST, message);
  } catch (error) {
    reply = { ok: false, error: { code: 'unavailable', message: String(error && error.message ? error.message : error) } };
  }
  const accepted = !!(reply && reply.ok === true);
  await recordRecent({
    url,
    name: fileName || (accepted && reply.data && reply.data.name) || '',
    id: accepted && reply.data ? reply.data.id : null,
    ok: accepted,
    error: accepted ? '' : (reply && reply.error && reply.error.message) || '',
    at: Date.now(),
  });
  return { accepted, reply };
}

async function sendMany(urls, context) {
  let accepted = 0;
  for (const url of urls) {
    const result = await sendToBrennoway(url, context);
    if (result.accepted) accepted += 1;
  }
  return accepted;
}

// The links inside the page's selection: the anchors it covers, else what looks like a link in its text.
async function linksInSelection(tab, selectionText) {
  let links = [];
  try {
    const [result] = await ext.scripting.executeScript({
      target: { tabId: tab.id },
      func: () => {
        const selection = getSelection();
        const found = [];
        for (let i = 0; i < selection.rangeCount; i++) {
          const range = selection.getRangeAt(i);
          for (const a of document.querySelectorAll('a[href]')) {
            if (range.intersectsNode(a)) found.push(a.href);
          }
        }
        return found;
      },
    });
    links = (result && result.result) || [];
  } catch {
    links = [];
  }
  if (links.length === 0 && selectionText) links = selectionText.match(/https?:\/\/[^\s"'<>]+/gi) || [];
  return [...new Set(links.filter(isHttp))];
}

// What a click on one of our menu items does. Kept at the top level so it can be reached by name.
async function handleMenuClick(info, tab) {
  const pageUrl = info.frameUrl || info.pageUrl || (tab && tab.url);
  if (info.menuItemId === MENU_ALL) {
    const page = ext.runtime.getURL('pattern.html') + '?tab=' + encodeURIComponent(tab ? tab.id : '');
    await ext.windows.create({ url: page, type: 'popup', width: 560, height: 480 });
    return 0;
  }
  let urls = [];
  if (info.linkUrl) urls = [info.linkUrl];
  else if (info.srcUrl) urls = [info.srcUrl];
  else if (info.selectionText !== undefined && tab) urls = await linksInSelection(tab, info.selectionText);
  urls = urls.filter(isHttp);
  return sendMany(urls, { pageUrl, tab });
}

function createMenus() {
  ext.contextMenus.removeAll(() => {
    ext.contextMenus.create({
      id: MENU_LINK,
      title: text('menuDownload'),
      contexts: ['link', 'selection', 'image', 'video', 'audio'],
    });
    ext.contextMenus.create({ id: MENU_ALL, title: text('menuDownloadAll'), contexts: ['page', 'link', 'selection'] });
  });
}

async function options() {
  const { options: stored = {} } = await ext.storage.local.get('options');
  return { ...DEFAULT_OPTIONS, ...stored };
}

// "*.zip *.iso" or one per line; empty takes every file.
function matchesPatterns(name, patterns) {
  const list = patterns.split(/[\s,;]+/).filter(Boolean);
  if (list.length === 0) return true;
  return list.some((p) => {
    const re = new RegExp('^' + p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.') + '$', 'i');
    return re.test(name);
  });
}

function baseName(item) {
  const fromPath = (item.filename || '').split(/[\\/]/).pop();
  if (fromPath) return fromPath;
  try {
    return decodeURIComponent(new URL(item.finalUrl || item.url).pathname.split('/').pop() || '');
  } catch {
    return '';
  }
}

// The browser's own download, handed over when the user asked for that. The browser's download is
// cancelled and erased only once Brennoway has taken the task; otherwise it carries on.
async function takeOver(item) {
  const settings = await options();
  if (!settings.takeOver) return;
  const url = item.finalUrl || item.url;
  if (!isHttp(url) || item.byExtensionId === ext.runtime.id || item.incognito) return;
  const size = item.totalBytes > 0 ? item.totalBytes : item.fileSize > 0 ? item.fileSize : -1;
  if (size >= 0 && size < settings.minSizeKiB * 1024) return;
  const name = baseName(item);
  if (!matchesPatterns(name, settings.patterns)) return;
  // Firefox names the container the download came from; its cookies are that container's.
  const tab = item.cookieStoreId ? { cookieStoreId: item.cookieStoreId } : undefined;
  const result = await sendToBrennoway(url, { pageUrl: item.referrer, tab, fileName: name });
  if (!result.accepted) return;
  try {
    await ext.downloads.cancel(item.id);
  } catch {
    // already ended
  }
  const [now] = await ext.downloads.search({ id: item.id });
  if (now && now.state === 'complete' && now.exists !== false) await ext.downloads.removeFile(item.id).catch(() => {});
  await ext.downloads.erase({ id: item.id });
}

ext.runtime.onInstalled.addListener(createMenus);
ext.runtime.onStartup.addListener(createMenus);
ext.contextMenus.onClicked.addListener((info, tab) => {
  handleMenuClick(info, tab);
});
ext.downloads.onCreated.addListener((item) => {
  takeOver(item);
});

// The pattern page asks for the page's links and hands the chosen ones over through here.
ext.runtime.onMessage.addListener((message, sender, respond) => {
  if (sender.id !== ext.runtime.id || !message) return false;
  if (message.type === 'pageLinks') {
    ext.scripting
      .executeScript({
        target: { tabId: Number(message.tabId) },
        func: () => {
          const urls = [...document.querySelectorAll('a[href]')].map((a) => a.href);
          for (const m of document.querySelectorAll('img[src], video[src], audio[src], source[src]')) urls.push(m.src);
          return { urls: [...new Set(urls)], pageUrl: location.href };
        },
      })
      .then(([result]) => respond(result ? result.result : { urls: [], pageUrl: '' }))
      .catch(() => respond({ urls: [], pageUrl: '' }));
    return true;
  }
  if (message.type === 'sendLinks') {
    ext.tabs
      .get(Number(message.tabId))
      .catch(() => undefined)
      .then((tab) => sendMany((message.urls || []).filter(isHttp), { pageUrl: message.pageUrl, tab }))
      .then((accepted) => respond({ accepted }));
    return true;
  }
  return false;
});
