// Firefox's remote debugging protocol (the one web-ext speaks), reduced to what the test needs:
// evaluating script in an extension's background page. WebDriver BiDi reaches web pages only.
// Packets are "<byte length>:<JSON>" both ways; each actor answers its requests in order.
'use strict';

const net = require('node:net');

class FirefoxRdp {
  static connect(port) {
    return new Promise((resolve, reject) => {
      const rdp = new FirefoxRdp();
      const socket = net.connect(port, '127.0.0.1');
      rdp.socket = socket;
      rdp.buffer = Buffer.alloc(0);
      rdp.pending = new Map(); // actor → queue of {resolve, reject}
      rdp.listeners = [];
      let greeted = false;
      socket.on('data', (chunk) => {
        rdp.buffer = Buffer.concat([rdp.buffer, chunk]);
        for (;;) {
          const colon = rdp.buffer.indexOf(':');
          if (colon < 0) return;
          const length = Number(rdp.buffer.subarray(0, colon).toString());
          if (rdp.buffer.length < colon + 1 + length) return;
          const packet = JSON.parse(rdp.buffer.subarray(colon + 1, colon + 1 + length).toString('utf8'));
          rdp.buffer = rdp.buffer.subarray(colon + 1 + length);
          if (!greeted) {
            greeted = true;
            resolve(rdp);
            continue;
          }
          rdp.dispatch(packet);
        }
      });
      socket.on('error', (error) => {
        if (!greeted) reject(error);
      });
    });
  }

  dispatch(packet) {
    for (const listener of this.listeners) listener(packet);
    // Unsolicited packets carry a type; replies to requests do not.
    if (packet.type !== undefined && !packet.error) return;
    const queue = this.pending.get(packet.from);
    if (!queue || queue.length === 0) return;
    const { resolve, reject } = queue.shift();
    if (packet.error) reject(new Error(`${packet.error}: ${packet.message}`));
    else resolve(packet);
  }

  request(to, type, fields = {}) {
    return new Promise((resolve, reject) => {
      if (!this.pending.has(to)) this.pending.set(to, []);
      this.pending.get(to).push({ resolve, reject });
      const body = Buffer.from(JSON.stringify({ to, type, ...fields }), 'utf8');
      this.socket.write(`${body.length}:`);
      this.socket.write(body);
    });
  }

  // The console actor of the background page of the add-on `id`: its descriptor's watcher announces
  // the add-on's documents as frame targets.
  async backgroundConsole(id) {
    const { addons } = await this.request('root', 'listAddons');
    const addon = addons.find((a) => a.id === id);
    if (!addon) throw new Error(`add-on ${id} is not installed`);
    const found = new Promise((resolve) => {
      const listener = (packet) => {
        const target = packet.type === 'target-available-form' ? packet.target : null;
        if (target && target.addonId === id && /_generated_background_page\.html$/.test(target.url || '')) {
          this.listeners.splice(this.listeners.indexOf(listener), 1);
          resolve(target.consoleActor);
        }
      };
      this.listeners.push(listener);
    });
    const watcher = await this.request(addon.actor, 'getWatcher', {});
    await this.request(watcher.actor, 'watchTargets', { targetType: 'frame' });
    return found;
  }

  // Evaluates `expression` (whose value may be a promise) and returns its value, carried as JSON.
  async evaluate(consoleActor, expression) {
    const key = `__brennowayTest${Math.random().toString(36).slice(2)}`;
    const start =
      `globalThis.${key} = undefined; Promise.resolve().then(() => (${expression}))` +
      `.then((v) => { globalThis.${key} = JSON.stringify({ value: v === undefined ? null : v }); },` +
      ` (e) => { globalThis.${key} = JSON.stringify({ error: String(e) + (e && e.stack ? "\\n" + e.stack : "") }); }); 0`;
    await this.evaluateRaw(consoleActor, start);
    for (let i = 0; i < 600; i++) {
      const result = await this.evaluateRaw(consoleActor, `globalThis.${key} ?? ''`);
      if (typeof result === 'string' && result !== '') {
        const parsed = JSON.parse(result);
        if (parsed.error) throw new Error(parsed.error);
        return parsed.value;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('the background page never finished: ' + expression);
  }

  async evaluateRaw(consoleActor, text) {
    const done = new Promise((resolve) => {
      const listener = (packet) => {
        if (packet.from === consoleActor && packet.type === 'evaluationResult') {
          this.listeners.splice(this.listeners.indexOf(listener), 1);
          resolve(packet);
        }
      };
      this.listeners.push(listener);
    });
    await this.request(consoleActor, 'evaluateJSAsync', { text });
    const packet = await done;
    if (packet.exceptionMessage) throw new Error(packet.exceptionMessage);
    const result = packet.result;
    if (result && typeof result === 'object' && result.type === 'longString') {
      const { substring } = await this.request(result.actor, 'substring', { start: 0, end: result.length });
      return substring;
    }
    return result;
  }

  close() {
    this.socket.destroy();
  }
}

module.exports = { FirefoxRdp };
