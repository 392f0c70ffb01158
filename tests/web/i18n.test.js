// The page in English: the catalogue made from po/en.po, injected as the window injects it, turns the
// static markup, the page's own texts and the engine's Chinese texts (failure causes, a busy server,
// command replies) into English; the page's logic that reads its own labels still works.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { openPage, quiet, settle, mouse, makeTask, click } = require("./harness");

// msgid → msgstr of a .po file (the subset of the format the catalogues use).
function readPo(file) {
    const text = fs.readFileSync(file, "utf8");
    const entries = {};
    let key = null;
    let field = null;
    let current = { msgid: "", msgstr: "" };
    const flush = () => {
        if (key !== null && current.msgid !== "" && current.msgstr !== "") entries[current.msgid] = current.msgstr;
        current = { msgid: "", msgstr: "" };
        key = null;
    };
    for (const line of text.split("\n")) {
        const m = /^(msgid|msgstr) (".*")$/.exec(line);
        if (m) {
            if (m[1] === "msgid") flush();
            key = true;
            field = m[1];
            current[field] = JSON.parse(m[2]);
        } else if (/^".*"$/.test(line) && field) {
            current[field] += JSON.parse(line);
        } else if (line.trim() === "") {
            flush();
            field = null;
        }
    }
    flush();
    return entries;
}

const EN = readPo(path.join(__dirname, "..", "..", "po", "en.po"));

async function english(tasks) {
    const page = openPage({
        toolName: "brennoway",
        texts: EN,
        lang: "en",
        setup: (host) => {
            host.engine.tasks = tasks || [];
        },
    });
    await quiet(page);
    return page;
}

function cellTexts(page) {
    return Array.from(page.$("rows").rows).map((tr) => tr.cells[4].textContent);
}

test("the catalogue holds the texts the page is made of", () => {
    assert.equal(EN["下载"], "Download");
    assert.ok(Object.keys(EN).length > 150);
});

test("static markup: texts, placeholders, titles and the document's language", async () => {
    const page = await english();
    const doc = page.document;
    assert.equal(doc.documentElement.lang, "en");
    assert.equal(page.$("add").textContent, "Download");
    assert.equal(page.$("cleardone").textContent, "Clear finished");
    assert.equal(page.$("urls").getAttribute("placeholder"),
        "Paste direct HTTP/HTTPS links, one a line; Enter downloads, Shift+Enter starts a new line");
    assert.deepEqual(
        Array.from(doc.querySelectorAll("th")).map((th) => th.textContent),
        ["File name", "Size", "Progress", "Speed", "Status", "Left", "Saved in"]
    );
    assert.equal(doc.querySelector('.wb[data-act="close"]').getAttribute("title"), "Close");
    assert.equal(page.$("empty").textContent, "No tasks yet");
    assert.equal(
        doc.querySelector('meta[name="tool-desc"]').getAttribute("content"),
        "Multi-connection downloader with resume, a rate limit and task management."
    );
    page.close();
});

test("rows: states, the engine's causes and a busy server in English", async () => {
    const page = await english([
        makeTask(1, { stateName: "queued" }),
        makeTask(2, { stateName: "error", error: "服务器返回 HTTP 404" }),
        makeTask(3, { stateName: "downloading", statusText: "服务器繁忙，3 秒后重试" }),
        makeTask(4, { stateName: "error", error: "磁盘空间不足：还需要 1.5 KB，可用 512 B", errorDetail: "连接中断：reset" }),
        makeTask(5, { stateName: "done", verified: true, checksum: "sha-256=ab" }),
        makeTask(6, { stateName: "error", error: "an engine text no catalogue knows" }),
    ]);
    assert.deepEqual(cellTexts(page), ["Queued", "Failed", "Server busy, retrying in 3 s", "Failed", "Done ✓ verified", "Failed"]);
    // A failed row's second line and its tooltip carry the cause in full, in English.
    const causes = Array.from(page.$("rows").rows).map((tr) => {
        const lines = tr.querySelectorAll(".sub"); // the link, then the cause
        return lines.length ? lines[lines.length - 1].textContent : "";
    });
    assert.equal(causes[1], "The server answered HTTP 404");
    assert.equal(causes[3], "Not enough disk space: 1.5 KB needed, 512 B free: Connection lost: reset");
    assert.equal(causes[5], "an engine text no catalogue knows");
    assert.equal(
        page.$("rows").rows[3].cells[4].getAttribute("title"),
        "Failed\nNot enough disk space: 1.5 KB needed, 512 B free: Connection lost: reset"
    );
    assert.match(page.$("summary").textContent, /^Tasks 6 · downloading \d+ · done 1$/);
    assert.match(page.$("speed").textContent, /^Total .*\/s$/);
    page.close();
});

test("double click still reads a failed or paused row in English", async () => {
    for (const state of [{ stateName: "error", error: "x" }, { stateName: "paused" }]) {
        const page = await english([makeTask(4, state)]);
        page.host.clear();
        mouse(page, page.$("rows").rows[0].cells[2], "dblclick");
        await settle(30);
        assert.deepEqual(page.host.commands(), ["--ui resume --id 4"], state.stateName);
        page.close();
    }
});

test("messages: the page's own and the engine's replies", async () => {
    const page = await english();
    click(page, "add");
    await settle(20);
    assert.equal(page.$("stat").textContent, "Enter a download link first");
    page.host.engine.override = (args) =>
        args.startsWith("--ui addurls") ? { ok: false, message: "没有识别到 HTTP/HTTPS 直链" } : undefined;
    page.$("urls").value = "ftp://x";
    click(page, "add");
    await settle(30);
    assert.equal(page.$("stat").textContent, "No direct HTTP/HTTPS link found");
    // An add's answer joins one whole sentence a reason; each is put into English.
    page.host.engine.override = (args) =>
        args.startsWith("--ui addurls")
            ? { ok: true, added: 1, refused: [{ line: 2, url: "ftp://x", code: "invalid_url" }],
                message: "已加入 1 个任务；2 行不是 http/https 链接：ftp://x …；1 行与前面的行重复：http://h/a" }
            : undefined;
    page.$("urls").value = "http://h/a\nftp://x";
    click(page, "add");
    await settle(30);
    assert.equal(page.$("stat").textContent,
        "Tasks added: 1; 2 lines are not http/https links: ftp://x …; 1 lines repeat an earlier line: http://h/a");
    page.close();
});

test("the chrome of the bridge script: about and settings buttons", async () => {
    const page = await english();
    const labels = Array.from(page.document.querySelectorAll("[aria-label]")).map((el) => el.getAttribute("aria-label"));
    assert.ok(labels.includes("About"), labels.join(", "));
    assert.ok(labels.includes("Settings"), labels.join(", "));
    assert.ok(!labels.some((l) => /[\u4e00-\u9fff]/.test(l)), labels.join(", "));
    page.close();
});
