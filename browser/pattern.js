// "Download all links": the page's links, filtered by the pattern the user types, handed over at once.
'use strict';
(async () => {
  const ext = globalThis.browser ?? globalThis.chrome;
  const tabId = new URLSearchParams(location.search).get('tab');
  const pattern = document.getElementById('pattern');
  const count = document.getElementById('count');
  const list = document.getElementById('links');
  const { urls = [], pageUrl = '' } = (await ext.runtime.sendMessage({ type: 'pageLinks', tabId })) || {};
  const toRegExp = (p) =>
    new RegExp('^' + p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.') + '$', 'i');
  let chosen = [];
  const refresh = () => {
    const words = pattern.value.split(/\s+/).filter(Boolean).map(toRegExp);
    chosen = urls.filter((u) => /^https?:/i.test(u) && (words.length === 0 || words.some((re) => re.test(u))));
    count.textContent = ext.i18n.getMessage('patternCount', [String(chosen.length)]);
    list.replaceChildren(
      ...chosen.map((u) => {
        const li = document.createElement('li');
        li.textContent = u;
        return li;
      }),
    );
  };
  pattern.addEventListener('input', refresh);
  refresh();
  document.getElementById('form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const { accepted } = await ext.runtime.sendMessage({ type: 'sendLinks', tabId, pageUrl, urls: chosen });
    document.getElementById('done').textContent = ext.i18n.getMessage('patternDone', [String(accepted)]);
  });
})();
