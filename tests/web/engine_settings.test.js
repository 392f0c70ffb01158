// The page's engine block in a real DOM: 退出 from the title bar menu and the settings panel, and the
// engine's settings shown and changed through "--ui config".
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { openPage, settle, quiet, click, makeTask, waitFor } = require("./harness");

async function loaded(setup) {
    const page = openPage({ toolName: "brennoway", setup });
    await quiet(page);
    return page;
}

function closes(page) {
    return page.host.strings.filter((s) => s === "close").length;
}

test("退出 asks only while tasks run or wait, then stops the engine and closes the window", async (t) => {
    const cases = [
        {
            name: "running and queued, confirmed",
            tasks: [makeTask(1, { stateName: "downloading" }), makeTask(2, { stateName: "queued" })],
            question:
                "有 1 个任务正在下载，另有 1 个在排队。退出会停止下载（已下载的部分和排队的任务都保留，下次启动后继续）。确定退出？",
            answer: "ok",
            quits: true,
        },
        {
            name: "running, declined",
            tasks: [makeTask(1, { stateName: "downloading" }), makeTask(2, { stateName: "paused" })],
            question: "有 1 个任务正在下载。退出会停止下载（已下载的部分保留，下次可继续）。确定退出？",
            answer: "cancel",
            quits: false,
        },
        { name: "nothing running", tasks: [makeTask(1, { stateName: "paused" })], question: null, quits: true },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const page = await loaded((host) => {
                host.engine.tasks = c.tasks;
            });
            page.host.clear();
            click(page, "engMenuButton");
            assert.equal(page.$("engMenuButton").getAttribute("aria-expanded"), "true");
            click(page, "engQuitMenu");
            await settle(30);
            const layer = page.window.__uiLayer;
            if (c.question) {
                assert.ok(layer.mask.classList.contains("show"));
                assert.equal(layer.text.textContent, c.question);
                click(page, c.answer === "ok" ? layer.ok : layer.cancel);
                await settle(30);
            } else {
                assert.ok(!layer || !layer.mask.classList.contains("show"));
            }
            const commands = page.host.commands();
            assert.deepEqual(commands, c.quits ? ["--ui state", "--ui quit"] : ["--ui state"]);
            assert.equal(closes(page), c.quits ? 1 : 0);
            page.close();
        });
    }
});

// An engine side for "config": the settings it holds, changed by "--set" as the engine does.
function configEngine(host, settings) {
    host.engine.override = (args) => {
        const words = args.split(" ");
        if (words[1] !== "config") return undefined;
        const opt = (name) => {
            const i = words.indexOf(name);
            return i >= 0 ? words[i + 1] : undefined;
        };
        if (words.includes("--set")) {
            if (opt("--max") !== undefined) {
                const max = Number(opt("--max"));
                if (!(max >= 1 && max <= 10)) return { ok: false, message: "同时下载数必须是 1 到 10" };
                settings.maxActive = max;
            }
            if (opt("--limit") !== undefined) settings.speedLimit = Number(opt("--limit"));
            if (opt("--notify") !== undefined) settings.notify = opt("--notify") === "on";
            if (opt("--dir64") !== undefined) settings.downloadDir = Buffer.from(opt("--dir64"), "base64").toString("utf8");
        }
        return Object.assign({ ok: true }, settings);
    };
}

test("the settings panel shows the engine's settings and changes them through the engine", async () => {
    const settings = { speedLimit: 2048, maxActive: 5, downloadDir: "", downloadDirInUse: "/srv/dl", notify: true };
    const page = await loaded((host) => {
        configEngine(host, settings);
        host.handlers.pick = (m) => ({ type: "pick", id: m.id, cancel: false, path: "/srv/新 目录", paths: ["/srv/新 目录"] });
    });
    click(page, page.document.querySelector(".toolui-settings-toggle"));
    await waitFor(() => page.$("engMaxActive") && page.$("engMaxActive").value === "5");
    assert.equal(page.$("engLimit").value, "2");
    assert.equal(page.$("engNotify").getAttribute("aria-checked"), "true");
    assert.equal(page.$("engDir").title, "/srv/dl");
    // The rows come first in the panel, and once however often it opens.
    assert.equal(page.document.querySelectorAll("#engineSettings").length, 1);

    page.host.clear();
    const change = (id, value) => {
        page.$(id).value = value;
        page.$(id).dispatchEvent(new page.window.Event("change", { bubbles: true }));
    };
    change("engMaxActive", "4");
    change("engLimit", "64");
    click(page, "engNotify");
    await settle(30);
    assert.deepEqual(page.host.commands(), [
        "--ui config --set --max 4",
        "--ui config --set --limit 65536",
        "--ui config --set --notify off",
    ]);
    assert.equal(page.$("engNotify").getAttribute("aria-checked"), "false");
    assert.equal(page.$("limit").value, "64", "the toolbar's limit follows");

    // The folder: the host's chooser, started in the folder in use; its answer goes to the engine.
    page.host.clear();
    click(page, "engChooseDir");
    await waitFor(() => page.$("engDir").title === "/srv/新 目录");
    const pick = page.host.sent.find((m) => m.type === "pick");
    assert.equal(pick.mode, "folder");
    assert.equal(pick.defaultName, "/srv/dl");
    assert.deepEqual(page.host.commands(), [
        "--ui config --set --dir64 " + Buffer.from("/srv/新 目录", "utf8").toString("base64"),
    ]);

    // A refused value shows why and the engine's own value again.
    change("engMaxActive", "11");
    await waitFor(() => page.$("engMaxActive").value === "4");
    assert.match(page.document.querySelector(".eng-msg").textContent, /同时下载数必须是 1 到 10/);
    page.close();
});
