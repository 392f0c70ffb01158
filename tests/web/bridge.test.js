// The bridge script on its own: requests and replies, events, theme, dialogs, window chrome.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { plain, openPage, settle, quiet, click, mouse, key, APP_JS } = require("./harness");

const BARE = `<!doctype html><html><head><title>Bare</title>
<meta name="tool-cli" content="Sample"><meta name="tool-desc" content="示例说明">
</head><body>
<header class="tb"><img src="data:image/png;base64,iVBORw0KGgo=" alt=""><span class="title">Bare</span>
<button class="wb" data-act="min">-</button><button class="wb" data-act="max">+</button>
<button class="wb" data-act="close">x</button></header>
<main class="main"><input id="inp"></main><footer class="ft"><span>v2.3.4</span></footer>
<script>window.__bindToolWindow({ buttons: true });</script></body></html>`;

async function bare(options) {
    const page = openPage(Object.assign({ html: BARE, toolName: "Sample" }, options || {}));
    await quiet(page);
    page.host.clear();
    return page;
}

test("run posts its request and resolves with the matching result", async () => {
    const page = await bare();
    const th = page.window.toolHost;
    page.host.hold = true;
    const a = th.run("--ui state");
    const b = th.run(null, { lane: "query", timeoutMs: 5000 });
    const c = th.pick({ mode: "save", title: "存为" });
    const d = th.openPath("/x");
    // One counter for every kind of request; the bridge's own start-up request came first.
    const n = Number(page.host.sent[0].id.slice(1));
    const [h1, h2, p3, x4] = ["h" + n, "h" + (n + 1), "p" + (n + 2), "x" + (n + 3)];
    assert.deepEqual(page.host.sent, [
        { type: "run", id: h1, args: "--ui state", lane: "control", timeoutMs: 0 },
        { type: "run", id: h2, args: "", lane: "query", timeoutMs: 5000, cached: "" },
        { type: "pick", id: p3, mode: "save", filter: "", title: "存为", defaultName: "" },
        { type: "openPath", path: "/x", id: x4 },
    ]);
    page.host.deliver({ type: "result", id: h2, code: 0, out: "B" });
    page.host.deliver({ type: "result", id: h1, code: 1, out: "A" });
    page.host.deliver({ type: "result", id: h1, code: 9, out: "again" });
    page.host.deliver({ type: "pick", id: p3, cancel: true, path: "", paths: [] });
    page.host.deliver({ type: "action", id: x4, ok: true });
    assert.deepEqual(plain(await a), { type: "result", id: h1, code: 1, out: "A" });
    assert.equal((await b).out, "B");
    assert.equal((await c).cancel, true);
    assert.equal((await d).ok, true);
    page.close();
});

test("query replies: the host may answer with the tag of the text the page already holds", async (t) => {
    // Each step: a query sent (with the tag it names), then the host's reply and what the caller gets.
    const A = "--ui poll --offset 0 --max 500";
    const B = "--ui poll --offset 500 --max 500";
    const cases = [
        {
            why: "a text is kept under its tag and named by the next query of the same command",
            steps: [
                { args: A, cached: "", reply: { code: 0, out: "one", tag: "7" }, out: "one" },
                { args: A, cached: "7", reply: { code: 0, unchanged: true, tag: "7" }, out: "one" },
                { args: B, cached: "", reply: { code: 0, out: "two", tag: "8" }, out: "two" },
                { args: A, cached: "7", reply: { code: 0, out: "three", tag: "9" }, out: "three" },
                { args: A, cached: "9", reply: { code: 0, unchanged: true, tag: "9" }, out: "three" },
            ],
        },
        {
            why: "an unchanged reply naming a tag the page does not hold fails, and the next query names none",
            steps: [
                { args: A, cached: "", reply: { code: 0, out: "one", tag: "7" }, out: "one" },
                { args: A, cached: "7", reply: { code: 0, unchanged: true, tag: "6" }, out: "", code: -1 },
                { args: A, cached: "", reply: { code: 0, out: "one", tag: "7" }, out: "one" },
            ],
        },
        {
            why: "a reply without a tag, or of a failed command, is not kept",
            steps: [
                { args: A, cached: "", reply: { code: 0, out: "one" }, out: "one" },
                { args: A, cached: "", reply: { code: 1, out: "bad", tag: "3" }, out: "bad", code: 1 },
                { args: A, cached: "", reply: { code: 0, out: "one", tag: "4" }, out: "one" },
            ],
        },
    ];
    for (const c of cases) {
        await t.test(c.why, async () => {
            const page = await bare();
            const th = page.window.toolHost;
            page.host.hold = true;
            for (const step of c.steps) {
                page.host.clear();
                const p = th.run(step.args, { lane: "query" });
                const sent = page.host.sent[0];
                assert.equal(sent.cached, step.cached);
                page.host.deliver(Object.assign({ type: "result", id: sent.id }, step.reply));
                const r = plain(await p);
                assert.deepEqual(r, { type: "result", id: sent.id, code: step.code || 0, out: step.out });
            }
            page.close();
        });
    }
    await t.test("a query gets the text it named even when a newer one arrived meanwhile", async () => {
        const page = await bare();
        const th = page.window.toolHost;
        page.host.hold = true;
        const first = th.run(A, { lane: "query" });
        page.host.deliver({ type: "result", id: page.host.sent[0].id, code: 0, out: "old", tag: "1" });
        await first;
        page.host.clear();
        const a = th.run(A, { lane: "query" });
        const b = th.run(A, { lane: "query" });
        const [ma, mb] = page.host.sent;
        assert.deepEqual([ma.cached, mb.cached], ["1", "1"]);
        page.host.deliver({ type: "result", id: ma.id, code: 0, out: "new", tag: "2" });
        page.host.deliver({ type: "result", id: mb.id, code: 0, unchanged: true, tag: "1" });
        assert.deepEqual([(await a).out, (await b).out], ["new", "old"]);
        page.host.clear();
        th.run(A, { lane: "query" });
        assert.equal(page.host.sent[0].cached, "2");
        page.close();
    });
});

test("every member posts what the host reads", async (t) => {
    const cases = [
        ["clipboardRead", [], { type: "clipboard", op: "read" }],
        ["clipboardWrite", [null], { type: "clipboard", op: "write", text: "" }],
        ["clipboardWrite", [12], { type: "clipboard", op: "write", text: "12" }],
        ["openUrl", [undefined], { type: "openUrl", url: "" }],
        ["mapFolder", ["/m"], { type: "mapFolder", path: "/m" }],
        ["getWinPrefs", [], { type: "winpref", op: "get" }],
        ["setWinPrefs", [1, 0], { type: "winpref", op: "set", saveSize: true, savePos: false }],
        ["relaunchAdmin", [], { type: "relaunchAdmin" }],
        ["relaunchAdmin", ["--x"], { type: "relaunchAdmin", args: "--x" }],
        ["open", [], { type: "pick", mode: "open", filter: "", title: "", defaultName: "" }],
        ["pickFolder", [{ title: "t" }], { type: "pick", mode: "folder", filter: "", title: "t", defaultName: "" }],
        ["pickMulti", [{ mode: "save" }], { type: "pick", mode: "multi", filter: "", title: "", defaultName: "" }],
        ["save", [{ defaultName: "a.txt" }], { type: "pick", mode: "save", filter: "", title: "", defaultName: "a.txt" }],
        ["call", ["x"], { type: "run", args: "x", lane: "control", timeoutMs: 0 }],
    ];
    for (const [name, args, expected] of cases) {
        await t.test(name + JSON.stringify(args), async () => {
            const page = await bare();
            page.window.toolHost[name](...args);
            const m = page.host.sent[0];
            delete m.id;
            assert.deepEqual(m, expected);
            page.close();
        });
    }
    await t.test("plain strings and cancel", async () => {
        const page = await bare();
        const th = page.window.toolHost;
        th.drag();
        th.minimize();
        th.maximize();
        th.close();
        th.cancel("h9");
        assert.deepEqual(page.host.raw, ["drag", "min", "max", "close", '{"type":"cancel","id":"h9","policy":"always"}']);
        page.close();
    });
});

test("client time-outs resolve once with -3 and drop the late reply", async () => {
    const page = await bare();
    page.host.hold = true;
    const th = page.window.toolHost;
    const timed = th.run("--ui slow", { timeoutMs: 40 });
    const prefs = th.getWinPrefs();
    const untimed = th.run("--ui slow");
    const r = await timed;
    assert.deepEqual(plain(r), { code: -3, out: "执行超时", timeout: true });
    const seen = [];
    page.window.addEventListener("toolhost:event", (e) => seen.push(e.detail));
    const ids = page.host.sent.map((m) => m.id);
    page.host.deliver({ type: "result", id: ids[0], code: 0, out: "late" });
    let settled = false;
    untimed.then(() => (settled = true));
    await settle(60);
    assert.equal(settled, false, "a request without a time-out waits for its reply");
    assert.deepEqual(seen, [], "a late reply is dropped, not re-routed");
    page.host.deliver({ type: "action", id: ids[1], ok: true, saveSize: false, savePos: true });
    assert.equal((await prefs).saveSize, false);
    page.close();
});

test("unsolicited messages become DOM events", async () => {
    const page = await bare();
    const w = page.window;
    const got = [];
    w.toolHost.onDrop((p) => got.push(["drop", p]));
    w.toolHost.onLaunch((a) => got.push(["launch-doc", a]));
    w.addEventListener("toolhost:launch", (e) => got.push(["launch-win", e.detail]));
    w.toolHost.onEvent((m) => got.push(["event", m.type]));
    page.host.deliver({ type: "drop", paths: ["/a", "/b"] });
    page.host.deliver({ type: "drop" });
    page.host.deliver({ type: "launch", args: "http://x" });
    assert.equal(w.__toolLaunchArgs, "http://x");
    page.host.deliver({ type: "launch" });
    page.host.deliver({ type: "result", code: 0, out: "" });
    page.host.deliver({ type: "native", id: "n1" });
    page.host.deliver({ type: "whatever" });
    page.host.deliver({ id: "nothing" });
    page.host.deliver("__hostShown");
    assert.deepEqual(plain(got), [
        ["drop", ["/a", "/b"]],
        ["drop", []],
        ["launch-doc", "http://x"],
        ["launch-win", "http://x"],
        ["launch-doc", ""],
        ["launch-win", ""],
        ["event", "result"],
        ["event", "native"],
        ["event", "whatever"],
    ]);
    assert.equal(w.__toolLaunchArgs, "");
    page.close();
});

test("a second injection changes nothing", async () => {
    const page = await bare();
    const before = page.window.toolHost;
    page.window.eval(APP_JS);
    assert.equal(page.window.toolHost, before);
    assert.equal(page.document.querySelectorAll(".theme-toggle").length, 1);
    assert.deepEqual(page.host.raw, []);
    page.close();
});

test("theme: stored per tool, toggled by its button, posted to the host", async (t) => {
    const cases = [
        { stored: "light", theme: "light", title: "切换深色模式" },
        { stored: "LIGHT", theme: "dark", title: "切换浅色模式" },
        { stored: undefined, theme: "dark", title: "切换浅色模式" },
    ];
    for (const c of cases) {
        await t.test(String(c.stored), async () => {
            const storage = c.stored === undefined ? {} : { "toolTheme:sample": c.stored };
            const page = openPage({ html: BARE, toolName: "Sample", storage });
            await quiet(page);
            const root = page.document.documentElement;
            assert.equal(root.getAttribute("data-theme"), c.theme);
            assert.ok(page.host.strings.includes("__theme:" + c.theme));
            const toggle = page.document.querySelector(".tb .theme-toggle");
            assert.equal(toggle.nextElementSibling.getAttribute("data-act"), "min");
            assert.equal(toggle.getAttribute("data-act"), "theme");
            assert.equal(toggle.title, c.title);
            page.host.clear();
            click(page, toggle);
            const other = c.theme === "dark" ? "light" : "dark";
            assert.equal(root.getAttribute("data-theme"), other);
            assert.equal(page.window.localStorage.getItem("toolTheme:sample"), other);
            assert.ok(page.host.strings.includes("__theme:" + other));
            page.close();
        });
    }
    await t.test("no exe name: the default key", async () => {
        const page = openPage({ html: BARE, storage: { "toolTheme:default": "light" } });
        await quiet(page);
        assert.equal(page.document.documentElement.getAttribute("data-theme"), "light");
        page.close();
    });
});

test("dialogs resolve by button, key and backdrop", async (t) => {
    const cases = [
        { kind: "alert", act: "ok", expect: undefined },
        { kind: "alert", act: "Escape", expect: undefined },
        { kind: "alert", act: "backdrop", expect: undefined },
        { kind: "confirm", act: "ok", expect: true },
        { kind: "confirm", act: "cancel", expect: false },
        { kind: "confirm", act: "Escape", expect: false },
        { kind: "confirm", act: "backdrop", expect: false },
        { kind: "confirm", act: "Enter on cancel", expect: true },
        { kind: "prompt", act: "ok", expect: "typed" },
        { kind: "prompt", act: "cancel", expect: null },
        { kind: "prompt", act: "Escape", expect: null },
        { kind: "prompt", act: "Enter in input", expect: "typed" },
        { kind: "prompt", act: "Enter elsewhere", expect: "pending" },
    ];
    for (const c of cases) {
        await t.test(c.kind + " " + c.act, async () => {
            const page = await bare();
            const w = page.window;
            const p =
                c.kind === "alert"
                    ? w.uiAlert("正文", "标题")
                    : c.kind === "confirm"
                      ? w.uiConfirm("正文", "", "删除")
                      : w.uiPrompt("正文", "start", "标题");
            let result = "pending";
            p.then((v) => (result = v));
            await settle();
            const l = w.__uiLayer;
            assert.ok(l.mask.classList.contains("show"));
            if (c.kind === "prompt") {
                assert.equal(page.document.activeElement, l.input);
                assert.equal(l.input.value, "start");
                l.input.value = "typed";
            } else {
                assert.equal(page.document.activeElement, l.ok);
            }
            assert.equal(l.cancel.style.display, c.kind === "alert" ? "none" : "");
            assert.equal(l.ok.textContent, c.kind === "confirm" ? "删除" : "确定");
            assert.equal(l.title.style.display, c.kind === "confirm" ? "none" : "");
            if (c.act === "ok") click(page, l.ok);
            else if (c.act === "cancel") click(page, l.cancel);
            else if (c.act === "backdrop") mouse(page, l.mask, "mousedown");
            else if (c.act === "Escape") key(page, "Escape");
            else if (c.act === "Enter on cancel") {
                l.cancel.focus();
                key(page, "Enter");
            } else if (c.act === "Enter in input") key(page, "Enter", l.input);
            else if (c.act === "Enter elsewhere") {
                page.document.getElementById("inp").focus();
                key(page, "Enter");
            }
            await settle();
            assert.equal(result, c.expect);
            assert.equal(l.mask.classList.contains("show"), c.expect === "pending");
            page.close();
        });
    }
});

test("title bar: drag, double click to maximise, window buttons", async () => {
    const page = await bare();
    const d = page.document;
    const title = d.querySelector(".tb .title");
    mouse(page, title, "mousedown", { clientX: 100, clientY: 10 });
    assert.deepEqual(page.host.raw, ["drag"]);
    mouse(page, title, "mousedown", { clientX: 104, clientY: 14 });
    assert.deepEqual(page.host.raw, ["drag", "max"], "the second press is the double click and no drag");
    page.host.clear();
    mouse(page, title, "mousedown", { clientX: 100, clientY: 10 });
    mouse(page, title, "mousedown", { clientX: 110, clientY: 10 });
    assert.deepEqual(page.host.raw, ["drag", "drag"], "too far apart");
    page.host.clear();
    mouse(page, title, "mousedown", { clientX: 100, clientY: 10 });
    mouse(page, d.getElementById("inp"), "mousedown", { clientX: 100, clientY: 10 });
    mouse(page, title, "mousedown", { clientX: 100, clientY: 10 });
    assert.deepEqual(page.host.raw, ["drag", "drag"], "a press elsewhere clears the memory");
    page.host.clear();
    mouse(page, d.querySelector('.wb[data-act="max"]'), "mousedown");
    mouse(page, title, "mousedown", { button: 2 });
    assert.deepEqual(page.host.raw, []);
    for (const act of ["min", "max", "close"]) click(page, d.querySelector('.wb[data-act="' + act + '"]'));
    assert.deepEqual(page.host.raw, ["min", "max", "close"]);
    page.close();
});

test("maker label, overlay buttons and the about overlay", async () => {
    const page = await bare();
    const d = page.document;
    const bar = d.querySelector(".tb");
    assert.equal(d.querySelector(".title-wrap .title").textContent, "Bare");
    assert.equal(d.querySelector(".title-wrap .title-brand").textContent, "Brennoway");
    const order = Array.from(bar.querySelectorAll("button")).map((b) => b.className.split(" ")[0] + (b.dataset.act || ""));
    assert.deepEqual(order, ["toolui-settings-toggle", "toolui-about-toggle", "theme-toggletheme", "wbmin", "wbmax", "wbclose"]);
    click(page, bar.querySelector(".toolui-about-toggle"));
    await settle(60);
    const about = d.getElementById("tooluiAboutMask");
    assert.ok(about.classList.contains("show"));
    assert.equal(about.querySelector(".toolui-about-name").textContent, "Bare");
    assert.equal(about.querySelector(".toolui-about-id").textContent, "Sample");
    assert.equal(about.querySelector(".toolui-about-ver").textContent, "v2.3.4");
    assert.equal(about.querySelector(".toolui-about-desc").textContent, "示例说明");
    assert.ok(/^__border:[0-9a-f]{6}$|^__border:reset$/.test(page.host.strings.filter((s) => s.startsWith("__border")).pop()));
    click(page, bar.querySelector(".toolui-settings-toggle"));
    await settle(60);
    assert.ok(!about.classList.contains("open"), "opening one overlay closes the other");
    const settings = d.getElementById("tooluiSettingsMask");
    assert.ok(settings.classList.contains("show"));
    key(page, "Escape");
    await settle(220);
    assert.ok(!settings.classList.contains("open"));
    assert.equal(page.host.strings.filter((s) => s.startsWith("__border")).pop(), "__border:reset");
    page.close();
});

test("border colour blends the overlay backdrop over the body", async () => {
    const page = await bare();
    const d = page.document;
    d.body.style.backgroundColor = "rgb(255, 255, 255)";
    d.getElementById("tooluiSettingsMask").style.backgroundColor = "rgba(0, 0, 0, 0.5)";
    click(page, d.querySelector(".toolui-settings-toggle"));
    assert.equal(page.host.strings.filter((s) => s.startsWith("__border")).pop(), "__border:808080");
    page.close();
});

test("settings overlay: stored state, choices and window switches", async () => {
    const stored = JSON.stringify({ textSize: "huge", textColorDark: "#abc", textColorLight: "#A0B0C0", motion: false, saveSize: false });
    const page = openPage({
        html: BARE,
        toolName: "Sample",
        storage: { "toolUi:sample": stored },
        setup(host) {
            host.handlers.winpref = (m) =>
                m.op === "get"
                    ? { type: "action", id: m.id, ok: true, saveSize: true, savePos: false }
                    : { type: "action", id: m.id, ok: true, saveSize: m.saveSize, savePos: m.savePos };
        },
    });
    await quiet(page);
    const d = page.document;
    const root = d.documentElement;
    assert.equal(root.getAttribute("data-tool-text"), "normal", "an unknown size loads as normal");
    assert.equal(root.getAttribute("data-tool-motion"), "off");
    const s = d.getElementById("tooluiSettingsMask");
    const switches = s.querySelectorAll(".toolui-switch");
    assert.deepEqual(
        Array.from(switches).map((x) => x.getAttribute("aria-checked")),
        ["false", "true", "false"],
        "motion from storage; window switches from the host, never from storage"
    );
    assert.equal(s.querySelector('input[type="color"]').value, "#f5f7fb", "a three-digit colour is ignored");
    assert.equal(d.querySelector(".main").style.getPropertyValue("--text"), "");
    click(page, s.querySelector('[data-size="larger"]'));
    assert.equal(root.getAttribute("data-tool-text"), "larger");
    assert.equal(JSON.parse(page.window.localStorage.getItem("toolUi:sample")).textSize, "larger");
    page.host.clear();
    click(page, switches[2]);
    await settle();
    assert.deepEqual(page.host.sent.map((m) => [m.type, m.op, m.saveSize, m.savePos]), [["winpref", "set", true, true]]);
    assert.equal(switches[2].getAttribute("aria-checked"), "true");
    click(page, d.querySelector(".theme-toggle"));
    await settle();
    assert.equal(d.querySelector(".main").style.getPropertyValue("--text"), "#A0B0C0", "the light colour applies in light");
    assert.equal(s.querySelectorAll(".toolui-row .note")[1].textContent, "浅色模式单独保存");
    page.close();
});

test("a page with its own overlays keeps only the theme switch and window binding", async () => {
    const html = BARE.replace("<main", '<div id="settingsMask"></div><div id="aboutMask"></div><main');
    const page = await bare({ html });
    const d = page.document;
    assert.equal(d.querySelector(".title-brand"), null);
    assert.equal(d.querySelector(".toolui-settings-toggle"), null);
    assert.equal(d.getElementById("tooluiSettingsMask"), null);
    assert.notEqual(d.querySelector(".theme-toggle"), null);
    mouse(page, d.querySelector(".tb .title"), "mousedown");
    assert.deepEqual(page.host.raw, ["drag"]);
    page.close();
});
