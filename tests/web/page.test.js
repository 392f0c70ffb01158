// The downloader page in a real DOM, driven through the bridge script and a fake host channel.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { openPage, settle, quiet, click, mouse, makeTask, waitFor } = require("./harness");

function rowTexts(page) {
    return Array.from(page.$("rows").rows).map((tr) => Array.from(tr.cells).map((td) => td.textContent));
}

async function loaded(setup) {
    const page = openPage({ toolName: "brennoway", setup });
    await quiet(page);
    return page;
}

async function withTasks(tasks) {
    return loaded((host) => {
        host.engine.tasks = tasks;
    });
}

function b64utf8(s) {
    return Buffer.from(s, "utf8").toString("base64");
}

test("poll pages: 1,200 tasks in three requests; more than 4,000 cut at eight", async (t) => {
    const cases = [
        { tasks: 1200, offsets: [0, 500, 1000], rows: 1200 },
        { tasks: 500, offsets: [0], rows: 500 },
        { tasks: 0, offsets: [0], rows: 0 },
        { tasks: 4500, offsets: [0, 500, 1000, 1500, 2000, 2500, 3000, 3500], rows: 4000 },
    ];
    for (const c of cases) {
        await t.test(c.tasks + " tasks", async () => {
            const page = await withTasks(Array.from({ length: c.tasks }, (_, i) => makeTask(i + 1)));
            const polls = page.host.polls();
            assert.deepEqual(
                polls.map((m) => m.args),
                c.offsets.map((o) => "--ui poll --offset " + o + " --max 500")
            );
            assert.ok(polls.every((m) => m.lane === "query" && m.timeoutMs === 0));
            assert.equal(page.$("rows").rows.length, c.rows);
            assert.equal(page.$("empty").hidden, c.rows > 0);
            assert.equal(page.$("stat").textContent, "就绪");
            page.close();
        });
    }
});

test("a pull in flight is not started twice", async () => {
    const page = await withTasks([makeTask(1)]);
    page.host.clear();
    page.host.hold = true;
    page.tick();
    page.tick();
    await settle();
    assert.equal(page.host.polls().length, 1);
    page.host.hold = false;
    page.host.release();
    await settle();
    page.tick();
    await settle();
    assert.equal(page.host.polls().length, 2);
    page.close();
});

test("cell texts", async (t) => {
    const KB = 1024;
    const MB = 1048576;
    const cases = [
        {
            why: "size unknown: only the amount, 0%, no remaining time",
            task: { size: 0, done: 1536, speed: 0, stateName: "queued" },
            cells: ["1.5 KB", "0%", "-", "排队中", "-"],
        },
        {
            why: "one decimal in every unit; 59 s as 00:59",
            task: { size: 20480 + 59 * 100, done: 20480, speed: 100, stateName: "downloading" },
            cells: ["20.0 KB / 25.8 KB", "77.6%", "100 B/s", "下载中", "00:59"],
        },
        {
            why: "5,000 s as 1:23:20",
            task: { size: 5000 * KB + 2 * MB, done: 2 * MB, speed: KB, stateName: "downloading" },
            cells: ["2.0 MB / 6.9 MB", "29.1%", "1.0 KB/s", "下载中", "1:23:20"],
        },
        {
            why: "gigabytes; a left-over below one second of speed shows 00:00",
            task: { size: 3 * 1073741824, done: 3 * 1073741824 - 10, speed: 20 * MB, stateName: "probing" },
            cells: ["3.0 GB / 3.0 GB", "100.0%", "20.0 MB/s", "探测中", "00:00"],
        },
        {
            why: "done past the size: no remaining time",
            task: { size: 1000, done: 1200, speed: 5, stateName: "done" },
            cells: ["1.2 KB / 1.0 KB", "120.0%", "5 B/s", "已完成", "-"],
        },
        {
            why: "error: the state alone (its cause is on the row's second line)",
            task: { size: 0, done: 0, stateName: "error", error: "连接服务器失败" },
            cells: ["0 B", "0%", "-", "失败", "-"],
        },
        {
            why: "a running task waiting for a busy server says so",
            task: { stateName: "probing", statusText: "服务器繁忙，3 秒后重试" },
            cells: ["0 B", "0%", "-", "服务器繁忙，3 秒后重试", "-"],
        },
        {
            why: "a status text left on a paused task is not shown",
            task: { stateName: "paused", statusText: "服务器繁忙，3 秒后重试" },
            cells: ["0 B", "0%", "-", "已暂停", "-"],
        },
        {
            why: "done and verified",
            task: { size: 4, done: 4, stateName: "done", verified: true, checksum: "sha-256=ab" },
            cells: ["4 B / 4 B", "100.0%", "-", "已完成 ✓ 已校验", "-"],
        },
        { why: "paused", task: { stateName: "paused" }, cells: ["0 B", "0%", "-", "已暂停", "-"] },
        { why: "canceled", task: { stateName: "canceled" }, cells: ["0 B", "0%", "-", "已取消", "-"] },
        { why: "unknown state", task: { stateName: "unknown" }, cells: ["0 B", "0%", "-", "-", "-"] },
        {
            why: "the widest figures: five digits and a unit",
            task: { size: 999.9 * 1073741824, done: 999.9 * 1073741824 - 1, speed: 999.9 * MB, stateName: "downloading" },
            cells: ["999.9 GB / 999.9 GB", "100.0%", "999.9 MB/s", "下载中", "00:00"],
        },
        {
            why: "a unit is left before its figure reaches 1000",
            task: { size: 1023.99 * MB, done: 999.96 * KB, speed: 1000, stateName: "downloading" },
            cells: ["1.0 MB / 1.0 GB", "0.1%", "1.0 KB/s", "下载中", "> 99 h"],
        },
    ];
    for (const c of cases) {
        await t.test(c.why, async () => {
            const page = await withTasks([makeTask(3, c.task)]);
            const row = rowTexts(page)[0];
            assert.deepEqual([row[1], row[2], row[3], row[4], row[5]], c.cells);
            page.close();
        });
    }
});

test("state classes, tooltips and escaping", async () => {
    const nasty = "<b>a&b</b> \"q\" 'x'.bin";
    const page = await withTasks([
        makeTask(1, { name: nasty, path: "/d/" + nasty, stateName: "downloading" }),
        makeTask(2, { stateName: "paused" }),
        makeTask(3, { stateName: "done" }),
        makeTask(4, { stateName: "error", error: "<i>x</i>", errorDetail: "连接中断：<b>reset</b>" }),
        makeTask(5, { stateName: "queued" }),
        makeTask(6, { stateName: "error", error: "连接服务器失败", errorDetail: "" }),
    ]);
    const rows = page.$("rows").rows;
    assert.equal(rows[0].cells[0].textContent, nasty);
    assert.equal(rows[0].cells[0].getAttribute("title"), nasty + "\nhttp://127.0.0.1/f1");
    assert.equal(rows[0].cells[6].getAttribute("title"), "/d/" + nasty);
    assert.equal(rows[0].querySelector("b"), null);
    assert.equal(rows[3].cells[4].textContent, "失败");
    assert.deepEqual(
        Array.from(rows).map((r) => r.cells[4].className.replace("c-state", "").trim()),
        ["st-active", "st-pause", "st-done", "st-err", "", "st-err"]
    );
    assert.equal(rows[1].cells[4].getAttribute("title"), "已暂停");
    // A failed row shows its link and its whole cause on a second line, as text, and in the tooltip.
    const subs = Array.from(rows[3].cells[0].querySelectorAll(".sub")).map((d) => d.textContent);
    assert.deepEqual(subs, ["http://127.0.0.1/f4", "<i>x</i>：连接中断：<b>reset</b>"]);
    assert.equal(rows[3].cells[0].querySelector("i"), null);
    assert.equal(rows[3].cells[4].getAttribute("title"), "失败\n<i>x</i>：连接中断：<b>reset</b>");
    assert.equal(rows[5].cells[4].getAttribute("title"), "失败\n连接服务器失败");
    assert.equal(rows[0].getAttribute("data-id"), "1");
    page.close();
});

test("a poll that changes one task replaces only its row", async () => {
    const page = await withTasks([makeTask(1), makeTask(2), makeTask(3)]);
    const before = Array.from(page.$("rows").rows);
    page.host.engine.tasks = [makeTask(1), makeTask(2, { stateName: "downloading", done: 9 }), makeTask(3)];
    page.tick();
    await quiet(page);
    const after = Array.from(page.$("rows").rows);
    assert.equal(after[0], before[0]);
    assert.notEqual(after[1], before[1]);
    assert.equal(after[1].cells[4].textContent, "下载中");
    assert.equal(after[2], before[2]);
    page.host.engine.tasks = [makeTask(3), makeTask(1)];
    page.tick();
    await quiet(page);
    assert.deepEqual(
        Array.from(page.$("rows").rows).map((r) => r.getAttribute("data-id")),
        ["3", "1"]
    );
    page.close();
});

test("polls of an unchanged table change nothing in the document and fetch no text again", async () => {
    const page = await withTasks(
        Array.from({ length: 1200 }, (_, i) =>
            makeTask(i + 1, i % 3 ? { stateName: "paused", size: 1 << 20, done: i } : { stateName: "error", error: "x" })
        )
    );
    click(page, page.$("rows").rows[4].cells[0]);
    const records = [];
    const observer = new page.window.MutationObserver((list) => records.push(...list));
    observer.observe(page.document, { subtree: true, childList: true, attributes: true, characterData: true });
    page.host.clear();
    for (let i = 0; i < 3; i++) {
        page.tick();
        await quiet(page);
    }
    records.push(...observer.takeRecords());
    observer.disconnect();
    assert.deepEqual(
        records.map((r) => r.type + " " + (r.target.id || r.target.nodeName)),
        [],
        "nothing is written while nothing changed"
    );
    // Every request named the text the page held, so the host had no text to send again.
    const polls = page.host.polls();
    assert.equal(polls.length, 9);
    assert.ok(polls.every((m) => m.cached !== ""), JSON.stringify(polls.map((m) => m.cached)));
    assert.equal(page.$("rows").rows.length, 1200);
    assert.ok(page.$("rows").rows[4].classList.contains("sel"));
    page.close();
});

test("an engine that gives a change number is waited on, not polled, while it stands still", async () => {
    const page = await loaded((host) => {
        host.engine.tasks = Array.from({ length: 1200 }, (_, i) => makeTask(i + 1, { stateName: "paused" }));
        host.engine.change = 7;
    });
    // One pull of three pages, then a wait for the change after the one the table was pulled at.
    assert.equal(page.host.polls().length, 3);
    assert.deepEqual(
        page.host.waitchanges().map((m) => m.args),
        ["--ui waitchange --after 7 --timeout 25000"]
    );
    assert.ok(page.host.waitchanges().every((m) => m.lane === "query"));
    // The timer of the polling page is gone: its ticks (had it any) would pull nothing.
    page.host.clear();
    page.tick();
    await quiet(page);
    assert.equal(page.host.polls().length, 0);

    // Deadlines pass with nothing changed: each answer brings another wait, never a pull.
    for (let i = 0; i < 3; i++) {
        page.host.answerWaits();
        await quiet(page);
    }
    assert.equal(page.host.polls().length, 0);
    assert.equal(page.host.waitchanges().length, 3);

    // A change: the table is pulled once, then the page waits after the new number.
    page.host.engine.tasks[0] = makeTask(1, { state: 4, stateName: "done" });
    page.host.engine.change = 8;
    page.host.clear();
    page.host.answerWaits();
    // Within half a second of the last pull the next one waits for the rest of it.
    assert.ok(await waitFor(() => page.host.waitchanges().length === 1, 5000));
    await quiet(page);
    assert.equal(page.host.polls().length, 3);
    assert.deepEqual(
        page.host.waitchanges().map((m) => m.args),
        ["--ui waitchange --after 8 --timeout 25000"]
    );
    assert.ok(rowTexts(page)[0].includes("已完成"), JSON.stringify(rowTexts(page)[0]));

    // An action pulls at once, without waiting for the engine's word.
    page.host.clear();
    click(page, "pauseall");
    await quiet(page);
    assert.equal(page.host.polls().length, 3);
    page.close();
});

test("footer summary, total speed and the limit input filled once", async () => {
    const page = await loaded((host) => {
        host.engine.tasks = [
            makeTask(1, { stateName: "downloading", speed: 1536 }),
            makeTask(2, { stateName: "probing", speed: 512 }),
            makeTask(3, { stateName: "done" }),
        ];
        host.engine.speedLimit = 300 * 1024 + 600;
    });
    assert.equal(page.$("summary").textContent, "共 3 个任务 · 下载中 2 · 已完成 1");
    assert.equal(page.$("speed").textContent, "合计 2.0 KB/s");
    assert.equal(page.$("limit").value, "301");
    page.$("limit").value = "7";
    page.host.engine.speedLimit = 0;
    page.tick();
    await settle();
    assert.equal(page.$("limit").value, "7");
    page.close();
});

test("selection survives unchanged polls and is cleared when its task goes", async () => {
    const page = await withTasks([makeTask(1), makeTask(2)]);
    const second = page.$("rows").rows[1];
    click(page, second.cells[0]);
    assert.ok(second.classList.contains("sel"));
    page.tick();
    await settle();
    assert.equal(page.$("rows").rows[1], second, "an unchanged table is not rebuilt");
    assert.ok(second.classList.contains("sel"));

    page.host.engine.tasks = [makeTask(1, { done: 5 }), makeTask(2, { done: 9 })];
    page.tick();
    await settle();
    assert.ok(page.$("rows").rows[1].classList.contains("sel"), "a rebuilt row keeps the selection");

    page.host.engine.tasks = [makeTask(1)];
    page.tick();
    await settle();
    page.host.clear();
    click(page, "pause");
    await settle();
    assert.equal(page.$("stat").textContent, "请先选择任务");
    assert.deepEqual(page.host.commands(), []);
    page.close();
});

test("actions send their commands and show their messages", async (t) => {
    const cases = [
        { button: "pause", select: 7, commands: ["--ui pause --id 7"] },
        { button: "resume", select: 7, commands: ["--ui resume --id 7"] },
        { button: "pause", commands: [], stat: "请先选择任务", err: true },
        { button: "remove", commands: [], stat: "请先选择任务", err: true },
        { button: "pauseall", commands: ["--ui pauseall"] },
        { button: "resumeall", commands: ["--ui resumeall"] },
        { button: "cleardone", commands: [], stat: "没有已完成或失败的任务", err: true },
        { button: "opendir", commands: ["--ui opendir"], pulls: 0, stat: "就绪" },
        { button: "applylimit", limit: "300", commands: ["--ui limit --bytes 307200"], stat: "限速 300 KB/s" },
        { button: "applylimit", limit: "abc", commands: ["--ui limit --bytes 0"], stat: "已取消限速" },
        { button: "applylimit", limit: "-5", commands: ["--ui limit --bytes 0"], stat: "已取消限速" },
        { button: "applylimit", limit: "12.9", commands: ["--ui limit --bytes 12288"], stat: "限速 12 KB/s" },
        {
            button: "add",
            urls: "  http://a.test/1\nhttps://b.test/2  \n",
            commands: ["--ui addurls --text64 " + b64utf8("http://a.test/1\nhttps://b.test/2")],
            stat: "已加入 2 个任务",
            urlsAfter: "",
        },
        {
            button: "add",
            urls: "https://例子.test/文件.zip",
            commands: ["--ui addurls --text64 " + b64utf8("https://例子.test/文件.zip")],
            stat: "已加入 2 个任务",
        },
        { button: "add", urls: "  \n ", commands: [], stat: "请先输入下载地址", err: true, urlsAfter: "  \n " },
        {
            button: "add",
            urls: "ftp://x",
            reply: { ok: false, message: "没有识别到 HTTP/HTTPS 直链" },
            commands: ["--ui addurls --text64 " + b64utf8("ftp://x")],
            stat: "没有识别到 HTTP/HTTPS 直链",
            err: true,
            urlsAfter: "ftp://x",
            pulls: 0,
        },
        { button: "pauseall", reply: { ok: false }, commands: ["--ui pauseall"], stat: "操作失败", err: true, pulls: 0 },
    ];
    for (const c of cases) {
        const name = c.button + " " + JSON.stringify(c.limit || c.urls || c.select || c.reply || "");
        await t.test(name, async () => {
            const page = await withTasks([makeTask(7)]);
            if (c.select) click(page, page.$("rows").rows[0]);
            if (c.limit !== undefined) page.$("limit").value = c.limit;
            if (c.urls !== undefined) page.$("urls").value = c.urls;
            if (c.reply) page.host.engine.override = (args) => (/^--ui poll/.test(args) ? undefined : c.reply);
            page.host.clear();
            click(page, c.button);
            await settle(30);
            const runs = page.host.sent.filter((m) => m.type === "run" && !/^--ui poll /.test(m.args));
            assert.deepEqual(
                runs.map((m) => m.args),
                c.commands
            );
            assert.ok(runs.every((m) => m.lane === "control" && m.timeoutMs === 0));
            const pulls = c.pulls === undefined ? (c.commands.length ? 1 : 0) : c.pulls;
            assert.equal(page.host.polls().length, pulls, "pulls after the action");
            if (c.stat) assert.equal(page.$("stat").textContent, c.stat);
            assert.equal(page.$("dot").classList.contains("err"), !!c.err);
            if (c.urlsAfter !== undefined) assert.equal(page.$("urls").value, c.urlsAfter);
            page.close();
        });
    }
});

test("an action's message outlives the pull it starts, a poll failure does not wait", async () => {
    const page = await withTasks([makeTask(1)]);
    page.$("limit").value = "64";
    click(page, "applylimit");
    await settle(30);
    page.tick();
    await settle();
    assert.equal(page.$("stat").textContent, "限速 64 KB/s");
    page.host.engine.failStart = true;
    page.tick();
    await settle();
    assert.equal(page.$("stat").textContent, "下载引擎初始化失败");
    page.close();
});

test("remove asks first and sends only when confirmed", async (t) => {
    for (const [answer, commands] of [
        ["ok", ["--ui remove --id 7"]],
        ["cancel", []],
    ]) {
        await t.test(answer, async () => {
            const page = await withTasks([makeTask(7)]);
            click(page, page.$("rows").rows[0]);
            page.host.clear();
            click(page, "remove");
            await settle();
            const layer = page.window.__uiLayer;
            assert.ok(layer.mask.classList.contains("show"));
            assert.equal(layer.text.textContent, "删除任务“f7.bin”？\n未完成的临时文件会被删除。");
            click(page, answer === "ok" ? layer.ok : layer.cancel);
            await settle(30);
            assert.deepEqual(page.host.commands(), commands);
            page.close();
        });
    }
});

test("paste appends the clipboard text", async (t) => {
    const cases = [
        { before: "", reply: { ok: true, text: "http://a/1" }, after: "http://a/1" },
        { before: "http://a/1  \n\n", reply: { ok: true, text: "http://b/2" }, after: "http://a/1\nhttp://b/2" },
        { before: "x", reply: { ok: true, text: "" }, after: "x", stat: "剪贴板里没有文本" },
        { before: "x", reply: { ok: false, text: "y" }, after: "x", stat: "剪贴板里没有文本" },
    ];
    for (const c of cases) {
        await t.test(JSON.stringify(c.before) + " + " + JSON.stringify(c.reply), async () => {
            const page = await loaded((host) => {
                host.handlers.clipboard = (m) => Object.assign({ type: "clipboard", id: m.id }, c.reply);
            });
            page.$("urls").value = c.before;
            click(page, "paste");
            await settle();
            const req = page.host.sent.find((m) => m.type === "clipboard");
            assert.equal(req.op, "read");
            assert.equal(page.$("urls").value, c.after);
            if (c.stat) assert.equal(page.$("stat").textContent, c.stat);
            page.close();
        });
    }
});

test("double click acts on the row's state", async (t) => {
    const cases = [
        { state: { stateName: "done" }, open: "/tmp/dl/f4.bin", commands: [] },
        { state: { stateName: "paused" }, commands: ["--ui resume --id 4"] },
        { state: { stateName: "error", error: "x" }, commands: ["--ui resume --id 4"] },
        { state: { stateName: "queued" }, commands: ["--ui pause --id 4"] },
        { state: { stateName: "downloading" }, commands: ["--ui pause --id 4"] },
    ];
    for (const c of cases) {
        await t.test(c.state.stateName, async () => {
            const page = await withTasks([makeTask(3), makeTask(4, c.state)]);
            page.host.handlers.openPath = (m) => ({ type: "action", id: m.id, ok: true });
            page.host.clear();
            const row = page.$("rows").rows[1];
            mouse(page, row.cells[2], "dblclick");
            await settle(30);
            assert.ok(row.classList.contains("sel"));
            assert.deepEqual(page.host.commands(), c.commands);
            const opens = page.host.sent.filter((m) => m.type === "openPath").map((m) => m.path);
            assert.deepEqual(opens, c.open ? [c.open] : []);
            page.close();
        });
    }
});

test("launch text goes into the text area only when it is a link", async (t) => {
    const cases = [
        // Two links of a desktop entry's %U become two lines after what the box held.
        ["  http://a.test/1 https://b.test/2  ", "kept\nhttp://a.test/1\nhttps://b.test/2"],
        ["HTTPS://A.TEST/x", "kept\nHTTPS://A.TEST/x"],
        ["--gui http://a.test/1 word", "kept\nhttp://a.test/1"],
        ["--gui", "kept"],
        ["", "kept"],
    ];
    for (const [args, expected] of cases) {
        await t.test(JSON.stringify(args), async () => {
            const page = await loaded();
            page.$("urls").value = "kept";
            page.host.deliver({ type: "launch", args: args });
            assert.equal(page.$("urls").value, expected);
            assert.deepEqual(page.host.commands(), [], "nothing is added until 下载");
            page.close();
        });
    }
});

test("replies the page cannot read become failures", async (t) => {
    const cases = [
        { out: "不是 JSON", stat: "不是 JSON" },
        { out: "", stat: "返回格式错误" },
        { out: "42", stat: "42" },
        { result: { type: "result", code: -2, out: "已取消", canceled: true }, stat: "已取消" },
    ];
    for (const c of cases) {
        await t.test(JSON.stringify(c), async () => {
            const page = await withTasks([makeTask(1)]);
            page.host.engine.override = (args) => (/^--ui pauseall/.test(args) ? c.out : undefined);
            if (c.result) {
                page.host.hold = true;
            }
            click(page, "pauseall");
            await settle();
            if (c.result) {
                const run = page.host.sent.find((m) => m.args === "--ui pauseall");
                page.host.deliver(Object.assign({}, c.result, { id: run.id }));
                await settle();
            }
            assert.equal(page.$("stat").textContent, c.stat);
            assert.ok(page.$("dot").classList.contains("err"));
            page.close();
        });
    }
});

test("engine start failure: every poll shows it, the table stays empty", async () => {
    const page = await loaded((host) => {
        host.engine.failStart = true;
    });
    assert.equal(page.$("stat").textContent, "下载引擎初始化失败");
    assert.ok(page.$("dot").classList.contains("err"));
    assert.equal(page.$("empty").hidden, false);
    assert.equal(page.$("rows").rows.length, 0);
    page.close();
});

test("a failed page keeps the tasks gathered before it", async () => {
    const page = await loaded((host) => {
        host.engine.tasks = Array.from({ length: 700 }, (_, i) => makeTask(i + 1));
        host.engine.override = (args) => (/--offset 500/.test(args) ? { ok: false } : undefined);
    });
    assert.equal(page.$("rows").rows.length, 500);
    assert.equal(page.$("stat").textContent, "拉取任务失败");
    page.close();
});

test("replies that repeat the last texts leave the table alone; after a failed page it is whole again", async () => {
    const page = await loaded((host) => {
        host.engine.tasks = Array.from({ length: 700 }, (_, i) => makeTask(i + 1));
    });
    const first = page.$("rows").rows[0];
    page.tick();
    await quiet(page);
    assert.equal(page.$("rows").rows[0], first);
    assert.equal(page.$("rows").rows.length, 700);

    page.host.engine.override = (args) => (/--offset 500/.test(args) ? { ok: false } : undefined);
    page.tick();
    await quiet(page);
    assert.equal(page.$("rows").rows.length, 500);

    // The same texts as before the failure: the rows must follow them, not the failed pull.
    page.host.engine.override = undefined;
    page.tick();
    await quiet(page);
    assert.equal(page.$("rows").rows.length, 700);
    assert.equal(page.$("stat").textContent, "就绪");
    page.close();
});

test("without a bridge every command fails with 仅宿主环境可用", async () => {
    const page = openPage({ noHost: true });
    await settle();
    assert.equal(page.window.toolHost, undefined);
    assert.equal(page.$("stat").textContent, "仅宿主环境可用");
    page.$("urls").value = "http://a/1";
    click(page, "add");
    await settle();
    assert.equal(page.$("stat").textContent, "仅宿主环境可用");
    page.close();
});

test("window buttons post their window commands", async () => {
    const page = await loaded();
    for (const act of ["min", "max", "close"]) {
        click(page, page.document.querySelector('.wb[data-act="' + act + '"]'));
    }
    assert.deepEqual(
        page.host.strings.filter((s) => ["min", "max", "close"].includes(s)),
        ["min", "max", "close"]
    );
    page.close();
});

test("head: language, title and meta values", async () => {
    const page = openPage({ noHost: true });
    await settle();
    const d = page.document;
    assert.equal(d.documentElement.lang, "zh-CN");
    assert.equal(d.title, "Brennoway · 汲川 Brennoway");
    assert.equal(d.querySelector('meta[name="tool-cli"]').content, "brennoway");
    assert.equal(d.querySelector('meta[name="tool-desc"]').content, "多线程下载器，断点续传、限速与任务管理。");
    assert.deepEqual(
        Array.from(d.querySelectorAll("thead th")).map((th) => th.textContent),
        ["文件名", "大小", "进度", "速度", "状态", "剩余", "保存路径"]
    );
    // The figure columns carry the classes that give them their fixed widths.
    assert.deepEqual(
        Array.from(d.querySelectorAll("thead th")).map((th) => th.className),
        ["c-name", "c-size", "c-prog", "c-speed", "c-state", "c-left", "c-path"]
    );
    page.close();
});
