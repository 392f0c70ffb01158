// The take-over of the browser's own downloads: off until the user turns it on here.
'use strict';
(async () => {
  const ext = globalThis.browser ?? globalThis.chrome;
  const takeOver = document.getElementById('takeOver');
  const minSize = document.getElementById('minSizeKiB');
  const patterns = document.getElementById('patterns');
  const saved = document.getElementById('saved');
  const { options = {} } = await ext.storage.local.get('options');
  takeOver.checked = !!options.takeOver;
  minSize.value = String(options.minSizeKiB || 0);
  patterns.value = options.patterns || '';
  const save = async () => {
    const value = {
      takeOver: takeOver.checked,
      minSizeKiB: Math.max(0, Math.floor(Number(minSize.value) || 0)),
      patterns: patterns.value.trim(),
    };
    await ext.storage.local.set({ options: value });
    saved.hidden = false;
    document.body.dataset.saved = JSON.stringify(value);
  };
  for (const el of [takeOver, minSize, patterns]) el.addEventListener('change', save);
  document.body.dataset.ready = 'true';
})();
