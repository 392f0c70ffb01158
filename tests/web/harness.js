// Opens web/index.html in jsdom with the bridge script injected first, as the host does, and a fake
// host channel in place of the window's message port. The fake host answers "run" messages from a
// small in-memory task table with the reply shapes the page reads; other requests are answered by
// handlers a test installs.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const util = require("node:util");
const { JSDOM } = require("jsdom");

const WEB = path.join(__dirname, "..", "..", "web");
const APP_JS = fs.readFileSync(path.join(WEB, "app.js"), "utf8");
const INDEX_HTML = fs.readFileSync(path.join(WEB, "index.html"), "utf8");

function summary(tasks, speedLimit) {
    const count = (names) => tasks.filter((t) => names.includes(t.stateName)).length;
    return {
        downloadDir: "/tmp/dl",
        speedLimit: speedLimit,
        taskCount: tasks.length,
        queued: count(["queued"]),
        active: count(["probing", "downloading"]),
        paused: count(["paused"]),
        done: count(["done"]),
        error: count(["error"]),
    };
}

function makeTask(id, over) {
    return Object.assign(
        {
            id: id,
            url: "http://127.0.0.1/f" + id,
            name: "f" + id + ".bin",
            path: "/tmp/dl/f" + id + ".bin",
            size: 0,
            done: 0,
            percent: 0,
            speed: 0,
            segments: 0,
            range: false,
            state: 0,
            stateName: "queued",
            error: "",
        },
        over || {}
    );
}

// The engine side of the fake: answers "--ui ..." texts the way the command handler does.
class FakeEngine {
    constructor() {
        this.tasks = [];
        this.speedLimit = 0;
        this.failStart = false;
        this.override = null; // (args) => reply object or out text, to script a reply
        // The change number poll replies carry; undefined: none, and "waitchange" is unknown, as
        // with an engine from before it.
        this.change = undefined;
    }

    answer(args) {
        if (this.override) {
            const r = this.override(args);
            if (r !== undefined) return r;
        }
        if (this.failStart) return { ok: false, message: "下载引擎初始化失败" };
        const words = args.split(" ");
        const opt = (name) => {
            const i = words.indexOf(name);
            return i >= 0 ? words[i + 1] : undefined;
        };
        const sub = words[1];
        const state = summary(this.tasks, this.speedLimit);
        if (sub === "poll" || sub === "list") {
            const offset = Math.max(0, parseInt(opt("--offset") || "0", 10) || 0);
            let max = parseInt(opt("--max") || "300", 10) || 300;
            if (max < 1) max = 300;
            if (max > 1000) max = 1000;
            const page = this.tasks.slice(offset, offset + max);
            return {
                ok: true,
                state: state,
                tasks: page,
                count: this.tasks.length,
                offset: offset,
                shown: page.length,
                more: offset + page.length < this.tasks.length,
                ...(this.change === undefined ? {} : { change: this.change }),
            };
        }
        if (sub === "addurls") return { ok: true, added: 2, state: state };
        if (sub === "limit") {
            this.speedLimit = Math.max(0, parseInt(opt("--bytes"), 10) || 0);
            return { ok: true, state: summary(this.tasks, this.speedLimit) };
        }
        if (sub === "cleardone") return { ok: true, removed: 0, state: state };
        if (["pause", "resume", "remove"].includes(sub)) return { ok: true, id: Number(opt("--id")), state: state };
        return { ok: true, state: state };
    }
}

class FakeHost {
    constructor() {
        this.engine = new FakeEngine();
        this.raw = []; // every message the page posted, as posted
        this.listeners = [];
        this.handlers = {}; // type -> (message) => reply object, or undefined for no reply
        this.hold = false; // keep replies back until release()
        this.held = [];
        // As the window does: a query naming the tag of the text it holds gets the tag alone when
        // the new text is the same.
        this.kept = new Map(); // args -> { tag, out }
        this.lastTag = 0;
        this.waits = []; // "waitchange" runs not answered yet (engine.change set)
    }

    // Answers every waiting "waitchange" with the engine's present change number, as the engine
    // does when its number moves or the wait's deadline passes.
    answerWaits() {
        const waits = this.waits.splice(0);
        waits.forEach((m) =>
            this.deliverLater({ type: "result", id: m.id, code: 0, out: JSON.stringify({ ok: true, change: this.engine.change }) })
        );
    }

    waitchanges() {
        return this.sent.filter((m) => m.type === "run" && /^--ui waitchange /.test(m.args));
    }

    get sent() {
        return this.raw.filter((m) => typeof m === "string" && m.startsWith("{")).map((m) => JSON.parse(m));
    }

    get strings() {
        return this.raw.filter((m) => typeof m === "string" && !m.startsWith("{"));
    }

    // Command texts of "run" messages, without the polls unless asked.
    commands(withPolls) {
        return this.sent
            .filter((m) => m.type === "run" && (withPolls || !/^--ui poll /.test(m.args)))
            .map((m) => m.args);
    }

    polls() {
        return this.sent.filter((m) => m.type === "run" && /^--ui poll /.test(m.args));
    }

    clear() {
        this.raw.length = 0;
    }

    onPost(message) {
        this.raw.push(message);
        if (typeof message !== "string" || !message.startsWith("{")) return;
        const m = JSON.parse(message);
        let reply;
        if (m.type === "run" && /^--ui waitchange /.test(m.args) && this.engine.change !== undefined) {
            const after = Number(m.args.split(" ")[3]);
            if (this.engine.change === after) {
                this.waits.push(m);
                return;
            }
            reply = { type: "result", id: m.id, code: 0, out: JSON.stringify({ ok: true, change: this.engine.change }) };
        } else if (m.type === "run") {
            const r = this.engine.answer(m.args);
            const out = typeof r === "string" ? r : JSON.stringify(r);
            reply = { type: "result", id: m.id, code: 0, out: out };
            if (m.lane === "query" && typeof m.cached === "string") {
                let kept = this.kept.get(m.args);
                if (kept && m.cached && kept.tag === m.cached && kept.out === out) {
                    reply = { type: "result", id: m.id, code: 0, unchanged: true, tag: kept.tag };
                } else {
                    if (!kept || kept.out !== out) {
                        kept = { tag: String(++this.lastTag), out: out };
                        this.kept.set(m.args, kept);
                    }
                    reply.tag = kept.tag;
                }
            }
        } else if (this.handlers[m.type]) {
            reply = this.handlers[m.type](m);
        }
        if (reply === undefined) return;
        if (this.hold) this.held.push(reply);
        else this.deliverLater(reply);
    }

    release() {
        const replies = this.held.splice(0);
        replies.forEach((r) => this.deliverLater(r));
    }

    deliverLater(message) {
        setTimeout(() => this.deliver(message), 0);
    }

    deliver(message) {
        this.listeners.forEach((fn) => fn({ data: message }));
    }
}

// Opens the page. Options: storage (object of localStorage entries), toolName, html (another page),
// noHost (no message port at all), setup(host) before the page loads, texts and lang (the catalogue
// and language tag the window injects before the bridge script).
function openPage(options) {
    const opts = options || {};
    const host = new FakeHost();
    if (opts.setup) opts.setup(host);
    const intervals = [];
    const dom = new JSDOM(opts.html || INDEX_HTML, {
        // The host's scheme is app://; jsdom gives such an origin no storage, so a plain one stands in.
        url: "http://app.local/index.html",
        runScripts: "dangerously",
        pretendToBeVisual: true,
        beforeParse(window) {
            // jsdom lacks TextEncoder; the web view has it.
            window.TextEncoder = util.TextEncoder;
            // The poll timer is driven by the test (tick), so request counts are exact.
            window.setInterval = (fn) => {
                intervals.push(fn);
                return intervals.length;
            };
            window.clearInterval = (id) => {
                if (id > 0 && id <= intervals.length) intervals[id - 1] = null;
            };
            for (const [k, v] of Object.entries(opts.storage || {})) window.localStorage.setItem(k, v);
            if (opts.toolName !== undefined) window.__toolName = opts.toolName;
            if (opts.texts) window.__texts = opts.texts;
            if (opts.lang) window.__lang = opts.lang;
            if (!opts.noHost) {
                window.brennoway = {
                    postMessage: (m) => host.onPost(m),
                    addEventListener: (type, fn) => {
                        if (type === "message") host.listeners.push(fn);
                    },
                    removeEventListener() {},
                };
                window.eval(APP_JS);
            }
        },
    });
    const window = dom.window;
    const page = {
        dom,
        window,
        document: window.document,
        host,
        $: (id) => window.document.getElementById(id),
        tick: () => intervals.forEach((fn) => fn && fn()),
        close: () => window.close(),
    };
    return page;
}

// Lets replies (each a macrotask) and the promise chains behind them run.
function settle(ms) {
    return new Promise((r) => setTimeout(r, ms === undefined ? 15 : ms));
}

async function waitFor(predicate, budgetMs) {
    const end = Date.now() + (budgetMs || 2000);
    while (Date.now() < end) {
        if (predicate()) return true;
        await settle(5);
    }
    return predicate();
}

// Waits until the page has posted nothing new for a few turns (a pull of many pages takes several).
async function quiet(page) {
    let last = -1;
    for (let i = 0; i < 400; i++) {
        await settle(10);
        const n = page.host.raw.length;
        if (n === last) return;
        last = n;
    }
}

// Values made inside the page are objects of another realm; compare them as plain data.
function plain(v) {
    return v === undefined ? v : JSON.parse(JSON.stringify(v));
}

function click(page, target) {
    const el = typeof target === "string" ? page.$(target) : target;
    el.dispatchEvent(new page.window.MouseEvent("click", { bubbles: true, button: 0 }));
}

function mouse(page, el, type, init) {
    el.dispatchEvent(
        new page.window.MouseEvent(type, Object.assign({ bubbles: true, cancelable: true, button: 0 }, init || {}))
    );
}

function key(page, k, target) {
    (target || page.document.activeElement || page.document.body).dispatchEvent(
        new page.window.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true })
    );
}

module.exports = { plain, openPage, settle, quiet, waitFor, click, mouse, key, makeTask, APP_JS };
