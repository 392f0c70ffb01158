// Fills every element that names a catalogue entry in data-i18n with the browser language's text.
'use strict';
(() => {
  const ext = globalThis.browser ?? globalThis.chrome;
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = ext.i18n.getMessage(el.dataset.i18n);
  document.documentElement.lang = ext.i18n.getUILanguage();
})();
