// Whether Brennoway answers, and the last links handed to it.
'use strict';
(async () => {
  const ext = globalThis.browser ?? globalThis.chrome;
  const status = document.getElementById('status');
  ext.runtime
    .sendNativeMessage('org.brennoway.native_host', { cmd: 'ping' })
    .then((reply) => {
      if (reply && reply.ok) {
        status.textContent = ext.i18n.getMessage('popupAnswers');
        status.className = 'good';
      } else {
        status.textContent = ext.i18n.getMessage('popupSilent', [(reply && reply.error && reply.error.message) || '?']);
        status.className = 'bad';
      }
    })
    .catch((error) => {
      status.textContent = ext.i18n.getMessage('popupSilent', [String(error && error.message ? error.message : error)]);
      status.className = 'bad';
    });
  document.getElementById('options').addEventListener('click', (event) => {
    event.preventDefault();
    ext.runtime.openOptionsPage();
  });
  const { recent = [] } = await ext.storage.local.get('recent');
  const list = document.getElementById('recent');
  if (recent.length === 0) {
    const li = document.createElement('li');
    li.textContent = ext.i18n.getMessage('popupNone');
    list.append(li);
  }
  for (const entry of recent) {
    const li = document.createElement('li');
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = entry.name || entry.url;
    name.title = entry.url;
    const state = document.createElement('span');
    state.className = entry.ok ? 'good' : 'bad';
    state.textContent = ' ' + ext.i18n.getMessage(entry.ok ? 'popupAccepted' : 'popupRefused');
    if (!entry.ok && entry.error) state.title = entry.error;
    li.append(name, state);
    list.append(li);
  }
})();
