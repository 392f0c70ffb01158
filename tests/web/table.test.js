// The table as people use it: names from links, selection, keys, the row menu, links from outside
// the box, the add's answer, and the palettes' contrast.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { openPage, settle, quiet, click, mouse, makeTask } = require("./harness");

async function withTasks(tasks, setup) {
    const page = openPage({
        toolName: "brennoway",
        setup: (host) => {
            host.engine.tasks = tasks;
            if (setup) setup(host);
        },
    });
    await quiet(page);
    return page;
}

function press(page, key, init, target) {
    (target || page.document.body).dispatchEvent(
        new page.window.KeyboardEvent("keydown", Object.assign({ key: key, bubbles: true, cancelable: true }, init || {}))
    );
}

function selectedIds(page) {
    return Array.from(page.$("rows").querySelectorAll("tr.sel")).map((tr) => Number(tr.getAttribute("data-id")));
}

function actions(page) {
    return page.host.commands().filter((c) => !/^--ui (poll|waitchange)/.test(c));
}

async function answerDialog(page, ok) {
    await settle();
    const layer = page.window.__uiLayer;
    assert.ok(layer.mask.classList.contains("show"), "a dialog asks");
    const text = layer.text.textContent;
    click(page, ok ? layer.ok : layer.cancel);
    await settle(30);
    return text;
}

test("a row has a name from its link until the server names the file", async (t) => {
    const cases = [
        ["http://h.test/dir/a%20b.zip?x=1#f", "a b.zip"],
        ["https://h.test/dir/", "dir"],
        ["https://h.test", "h.test"],
        ["http://h.test/%E6%96%87%E4%BB%B6.iso", "文件.iso"],
        ["http://h.test/x%2Fy%00z", "x_y_z"],
        ["http://h.test/bad%E0%A4%A", "bad%E0%A4%A"],
    ];
    for (const [url, name] of cases) {
        await t.test(url, async () => {
            const page = await withTasks([makeTask(1, { url: url, name: "", path: "" })]);
            assert.equal(page.$("rows").rows[0].cells[0].querySelector(".nm").textContent, name);
            page.close();
        });
    }
});

test("the path column shows only folders other than the download folder", async () => {
    const page = await withTasks([makeTask(1), makeTask(2)]);
    assert.ok(!page.$("table").classList.contains("showpath"));
    assert.equal(page.$("rows").rows[0].cells[6].textContent, "");
    page.host.engine.tasks[1].path = "/srv/other/f2.bin";
    await page.window.__page.pull();
    assert.ok(page.$("table").classList.contains("showpath"));
    assert.equal(page.$("rows").rows[1].cells[6].textContent, "/srv/other");
    assert.equal(page.$("rows").rows[0].cells[6].textContent, "");
    page.close();
});

test("clicks select one, Ctrl adds, Shift takes a range; Ctrl+A takes all; buttons act on each", async () => {
    const page = await withTasks([1, 2, 3, 4, 5].map((i) => makeTask(i, { stateName: "downloading" })));
    const rows = () => page.$("rows").rows;
    mouse(page, rows()[1].cells[0], "click");
    assert.deepEqual(selectedIds(page), [2]);
    mouse(page, rows()[3].cells[0], "click", { ctrlKey: true });
    assert.deepEqual(selectedIds(page), [2, 4]);
    mouse(page, rows()[0].cells[0], "click", { shiftKey: true });
    assert.deepEqual(selectedIds(page), [1, 2, 3, 4]);
    mouse(page, rows()[1].cells[0], "click", { ctrlKey: true });
    assert.deepEqual(selectedIds(page), [1, 3, 4]);

    page.host.raw.length = 0;
    click(page, "pause");
    await settle(30);
    assert.deepEqual(actions(page), ["--ui pause --id 1", "--ui pause --id 3", "--ui pause --id 4"]);

    press(page, "a", { ctrlKey: true });
    assert.deepEqual(selectedIds(page), [1, 2, 3, 4, 5]);
    // Ctrl+A in the box selects the box's text, not the rows.
    mouse(page, rows()[0].cells[0], "click");
    press(page, "a", { ctrlKey: true }, page.$("urls"));
    assert.deepEqual(selectedIds(page), [1]);
    page.close();
});

test("Delete asks, naming the tasks, and removes the selection only when confirmed", async (t) => {
    for (const ok of [true, false]) {
        await t.test(ok ? "confirmed" : "declined", async () => {
            const page = await withTasks([
                makeTask(1, { name: "a.iso", stateName: "done" }),
                makeTask(2, { name: "b.zip", stateName: "paused" }),
            ]);
            press(page, "a", { ctrlKey: true });
            page.host.raw.length = 0;
            press(page, "Delete");
            const text = await answerDialog(page, ok);
            assert.equal(text, "删除这 2 个任务？\na.iso\nb.zip\n未完成的临时文件会被删除。");
            assert.deepEqual(actions(page), ok ? ["--ui remove --id 1", "--ui remove --id 2"] : []);
            page.close();
        });
    }
});

test("清空已完成 names what goes, and says when failed tasks take their partial files", async (t) => {
    const cases = [
        {
            tasks: [makeTask(1, { stateName: "done" }), makeTask(2, { stateName: "done" })],
            text: "清空 2 个已完成任务？",
        },
        {
            tasks: [makeTask(1, { stateName: "done" }), makeTask(2, { stateName: "error", done: 100, size: 1000 })],
            text: "清空 1 个已完成任务和 1 个失败任务？\n失败任务已下载的部分文件会被删除。",
        },
    ];
    for (const c of cases) {
        await t.test(c.text, async () => {
            const page = await withTasks(c.tasks);
            page.host.raw.length = 0;
            click(page, "cleardone");
            assert.equal(await answerDialog(page, true), c.text);
            assert.deepEqual(actions(page), ["--ui cleardone"]);
            page.close();
        });
    }
});

test("the row menu acts on the rows it was opened on", async (t) => {
    const cases = [
        { state: "downloading", item: "toggle", label: "暂停", commands: ["--ui pause --id 1"] },
        { state: "paused", item: "toggle", label: "继续", commands: ["--ui resume --id 1"] },
        { state: "error", item: "retry", label: "重试", commands: ["--ui resume --id 1"] },
        { state: "done", item: "openfile", label: "打开文件", commands: [], host: ["openPath", "/tmp/dl/f1.bin"] },
        { state: "done", item: "openfolder", label: "打开目录", commands: [], host: ["openPath", "/tmp/dl"] },
        { state: "done", item: "copylink", label: "复制链接", commands: [], host: ["clipboard", "http://127.0.0.1/f1"] },
    ];
    for (const c of cases) {
        await t.test(c.state + " " + c.item, async () => {
            const page = await withTasks([makeTask(1, { stateName: c.state }), makeTask(2)], (host) => {
                host.handlers.openPath = (m) => ({ type: "action", id: m.id, ok: true });
                host.handlers.clipboard = (m) => ({ type: "clipboard", id: m.id, ok: true });
            });
            mouse(page, page.$("rows").rows[0].cells[0], "contextmenu", { button: 2, clientX: 40, clientY: 60 });
            const menu = page.$("rowmenu");
            assert.equal(menu.hidden, false);
            const item = menu.querySelector('[data-menu="' + c.item + '"]');
            assert.equal(item.textContent, c.label);
            assert.equal(item.disabled, false);
            page.host.raw.length = 0;
            click(page, item);
            await settle(30);
            assert.equal(menu.hidden, true);
            assert.deepEqual(actions(page), c.commands);
            if (c.host) {
                const sent = page.host.sent.find((m) => m.type === c.host[0]);
                assert.ok(sent, c.host[0]);
                assert.equal(sent.path || sent.text, c.host[1]);
            }
            page.close();
        });
    }
});

test("打开目录 and 打开文件 with no program to open them say so", async () => {
    const page = await withTasks([makeTask(1, { stateName: "done" })], (host) => {
        host.handlers.openPath = (m) => ({ type: "action", id: m.id, ok: false });
    });
    mouse(page, page.$("rows").rows[0].cells[0], "contextmenu", { button: 2 });
    click(page, page.$("rowmenu").querySelector('[data-menu="openfolder"]'));
    await settle(30);
    assert.equal(page.$("stat").textContent, "没有可以打开文件夹的程序");
    mouse(page, page.$("rows").rows[0].cells[0], "dblclick");
    await settle(30);
    assert.equal(page.$("stat").textContent, "没有可以打开这个文件的程序");
    page.close();
});

test("Enter adds, Shift+Enter does not; the placeholder says so", async () => {
    const page = await withTasks([]);
    const urls = page.$("urls");
    assert.match(urls.getAttribute("placeholder"), /Enter 下载，Shift\+Enter 换行/);
    urls.value = "http://a.test/1";
    press(page, "Enter", { shiftKey: true }, urls);
    await settle();
    assert.deepEqual(actions(page), []);
    press(page, "Enter", {}, urls);
    await settle(30);
    assert.deepEqual(actions(page), ["--ui addurls --text64 " + Buffer.from("http://a.test/1").toString("base64")]);
    page.close();
});

test("Ctrl+V outside the box shows the clipboard's links and adds them once agreed", async (t) => {
    for (const ok of [true, false]) {
        await t.test(String(ok), async () => {
            const page = await withTasks([], (host) => {
                host.handlers.clipboard = (m) => ({ type: "clipboard", id: m.id, ok: true, text: "see http://a.test/1 and\nhttps://b.test/2 ftp://c" });
            });
            press(page, "v", { ctrlKey: true });
            const text = await answerDialog(page, ok);
            assert.equal(text, "添加这些链接？\nhttp://a.test/1\nhttps://b.test/2");
            assert.deepEqual(
                actions(page),
                ok ? ["--ui addurls --text64 " + Buffer.from("http://a.test/1\nhttps://b.test/2").toString("base64")] : []
            );
            page.close();
        });
    }
});

test("a drop of links or of a text file of links adds them the same way", async (t) => {
    const cases = [
        { why: "links", data: { "text/uri-list": "http://a.test/1\r\nhttp://a.test/2" }, files: [] },
        { why: "a text file", data: {}, files: ["# list\nhttp://a.test/1\nhttp://a.test/2\n"] },
    ];
    for (const c of cases) {
        await t.test(c.why, async () => {
            const page = await withTasks([]);
            const w = page.window;
            const files = c.files.map((text) => new w.File([text], "links.txt", { type: "text/plain" }));
            const ev = new w.Event("drop", { bubbles: true, cancelable: true });
            ev.dataTransfer = {
                types: Object.keys(c.data).concat(files.length ? ["Files"] : []),
                files: files,
                getData: (type) => c.data[type] || "",
            };
            page.document.body.dispatchEvent(ev);
            const text = await answerDialog(page, true);
            assert.equal(text, "添加这些链接？\nhttp://a.test/1\nhttp://a.test/2");
            assert.deepEqual(actions(page), [
                "--ui addurls --text64 " + Buffer.from("http://a.test/1\nhttp://a.test/2").toString("base64"),
            ]);
            page.close();
        });
    }
});

test("the add's answer is shown; a finished link is added again only once the user agrees", async (t) => {
    for (const ok of [true, false]) {
        await t.test(String(ok), async () => {
            const page = await withTasks([], (host) => {
                host.engine.override = (args) => {
                    if (!/^--ui addurls /.test(args)) return undefined;
                    if (/--again/.test(args)) return { ok: true, added: 1, message: "已加入 1 个任务", state: {} };
                    return {
                        ok: true,
                        added: 1,
                        refused: [
                            { line: 2, url: "ftp://x", code: "invalid_url" },
                            { line: 3, url: "http://a.test/done", code: "already_done", id: 4 },
                        ],
                        message: "已加入 1 个任务；1 行不是 http/https 链接：ftp://x；1 行已下载完成：http://a.test/done",
                        state: {},
                    };
                };
            });
            page.$("urls").value = "http://a.test/new\nftp://x\nhttp://a.test/done";
            click(page, "add");
            assert.equal(await answerDialog(page, ok), "已完成，仍要再次下载？\nhttp://a.test/done");
            const again = "--ui addurls --again --text64 " + Buffer.from("http://a.test/done").toString("base64");
            assert.equal(actions(page).includes(again), ok);
            // The line no link could be made of stays in the box; the message names it.
            assert.equal(page.$("urls").value, "ftp://x");
            assert.match(page.$("stat").textContent, /1 行不是 http\/https 链接：ftp:\/\/x/);
            page.close();
        });
    }
});

test("a failed row's link and cause are in the details of the selected row", async () => {
    const page = await withTasks([
        makeTask(1, { stateName: "error", url: "http://h.test/x.bin", error: "服务器返回错误", errorDetail: "HTTP 404 Not Found" }),
    ]);
    assert.equal(page.$("detail").hidden, true);
    mouse(page, page.$("rows").rows[0].cells[0], "click");
    assert.equal(page.$("detail").hidden, false);
    assert.equal(page.$("detailUrl").textContent, "http://h.test/x.bin");
    assert.equal(page.$("detailCause").textContent, "服务器返回错误：HTTP 404 Not Found");
    page.close();
});

// Contrast of every text colour on every background it is drawn on, from the style sheet's variables.
test("every text reaches 4.5:1 on its background in both palettes, selected rows included", async (t) => {
    const css = fs.readFileSync(path.join(__dirname, "..", "..", "web", "app.css"), "utf8");
    const palette = (selector) => {
        const at = css.indexOf(selector + " {");
        assert.ok(at >= 0, selector);
        const block = css.slice(at, css.indexOf("}", at));
        const vars = {};
        for (const m of block.matchAll(/--([\w-]+):\s*([^;]+);/g)) vars[m[1]] = m[2].trim();
        return vars;
    };
    const rgba = (text) => {
        let m = /^#([0-9a-f]{6})$/i.exec(text);
        if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16)).concat(1);
        m = /^rgba\(([^)]+)\)$/.exec(text);
        assert.ok(m, text);
        return m[1].split(",").map(Number);
    };
    const over = (top, base) => [0, 1, 2].map((i) => top[i] * top[3] + base[i] * (1 - top[3])).concat(1);
    const lum = (c) => {
        const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4));
        return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    const ratio = (a, b) => {
        const x = lum(a), y = lum(b);
        return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
    };
    for (const [name, selector] of [["dark", ':root[data-theme="dark"]'], ["light", ':root[data-theme="light"]']]) {
        await t.test(name, () => {
            const v = palette(selector);
            const panel = rgba(v.panel);
            const backgrounds = {
                panel: panel,
                page: rgba(v.bg),
                "title and footer": rgba(v["bg-2"]),
                "selected row": over(rgba(v["row-sel"]), panel),
                "hovered row": over(rgba(v["row-hover"]), panel),
            };
            for (const text of ["text", "text-2", "text-3", "accent-2", "ok", "warn", "err-text"]) {
                for (const [bgName, bg] of Object.entries(backgrounds)) {
                    const r = ratio(rgba(v[text]), bg);
                    assert.ok(r >= 4.5, `${name}: --${text} on ${bgName} is ${r.toFixed(2)}:1`);
                }
            }
            // A selected row stands apart from a plain one.
            assert.ok(ratio(backgrounds["selected row"], panel) >= 1.1, "the selection shows");
        });
    }
});
