// Bridge between a tool page and its host window. Injected before the page's own scripts; gives the
// page `toolHost` (requests answered by host replies), routes unsolicited host messages to DOM events,
// and supplies the shared window chrome: theme switch, dialogs, settings and about overlays, title-bar
// drag and double click, pointer effects.
// The page's texts in the user's language. Every text is written in Chinese and is its own key; the
// host injects the catalogue of the user's language (window.__texts, made from po/<language>.po)
// before this script. t(key, values…) gives the catalogue's text with {1}… filled; tApi(text)
// puts a text the engine sent (Chinese, the API's language) into the user's language; the static
// texts of the markup (text, title, placeholder, aria-label, alt, a meta's content) are put into it
// once it is parsed.
(function () {
    "use strict";

    if (typeof window.t === "function" && window.t.catalogue) return;
    var texts = window.__texts && typeof window.__texts === "object" ? window.__texts : {};
    var own = Object.prototype.hasOwnProperty;
    var PLACEHOLDER = /\{([1-9])\}/g;

    function lookup(key) {
        return own.call(texts, key) && typeof texts[key] === "string" && texts[key] ? texts[key] : key;
    }

    function fill(text, values) {
        return text.replace(PLACEHOLDER, function (whole, n) {
            var i = Number(n) - 1;
            return i < values.length ? String(values[i]) : whole;
        });
    }

    function t(key) {
        return fill(lookup(String(key)), Array.prototype.slice.call(arguments, 1));
    }
    t.catalogue = texts;

    // Keys with placeholders, most literal text first: the most specific one that matches wins.
    var patterns = null;
    function compile() {
        patterns = [];
        Object.keys(texts).forEach(function (key) {
            if (!PLACEHOLDER.test(key)) return;
            PLACEHOLDER.lastIndex = 0;
            var numbers = [];
            var literal = 0;
            var source = key.split(/(\{[1-9]\})/).map(function (piece) {
                var m = /^\{([1-9])\}$/.exec(piece);
                if (m) {
                    numbers.push(Number(m[1]));
                    return "([\\s\\S]+?)";
                }
                literal += piece.length;
                return piece.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
            }).join("");
            patterns.push({ key: key, re: new RegExp("^" + source + "$"), numbers: numbers, literal: literal });
        });
        patterns.sort(function (a, b) { return b.literal - a.literal; });
    }

    function tApiOne(text) {
        if (own.call(texts, text)) return lookup(text);
        if (!patterns) compile();
        for (var i = 0; i < patterns.length; i++) {
            var m = patterns[i].re.exec(text);
            if (!m) continue;
            var values = [];
            patterns[i].numbers.forEach(function (n, k) { values[n - 1] = lookup(m[k + 1]); });
            return fill(lookup(patterns[i].key), values);
        }
        return text;
    }

    // An answer made of several whole sentences joined by the engine's separator (a full-width
    // semicolon; an add's refusals, one a reason): each sentence on its own, when each is one the
    // catalogue knows.
    var API_SEPARATOR = "\uff1b";
    function tApi(text) {
        if (text == null) return "";
        text = String(text);
        var parts = text.split(API_SEPARATOR);
        if (parts.length > 1 && !own.call(texts, text)) {
            var shown = parts.map(tApiOne);
            if (shown.every(function (part, i) { return part !== parts[i]; })) return shown.join(lookup(API_SEPARATOR));
        }
        return tApiOne(text);
    }

    var ATTRIBUTES = ["title", "placeholder", "aria-label", "alt"];
    var SKIP = { SCRIPT: 1, STYLE: 1, TEXTAREA: 1 };
    function translateTree(root) {
        if (!root || !root.querySelectorAll) return;
        var all = [root].concat(Array.prototype.slice.call(root.querySelectorAll("*")));
        all.forEach(function (el) {
            if (!SKIP[el.tagName]) {
                Array.prototype.forEach.call(el.childNodes, function (node) {
                    if (node.nodeType !== 3) return;
                    var raw = node.nodeValue;
                    var key = raw.trim();
                    if (!key) return;
                    var shown = tApi(key);
                    if (shown !== key) node.nodeValue = raw.replace(key, function () { return shown; });
                });
            }
            // A meta element's content is a text too: the about overlay shows the page's description.
            (el.tagName === "META" ? ["content"] : ATTRIBUTES).forEach(function (name) {
                var value = el.getAttribute && el.getAttribute(name);
                if (!value) return;
                var shown = tApi(value);
                if (shown !== value) el.setAttribute(name, shown);
            });
        });
    }

    window.t = t;
    window.tApi = tApi;
    window.translateTree = translateTree;
    function translateDocument() {
        if (typeof window.__lang === "string") document.documentElement.lang = window.__lang;
        translateTree(document.documentElement);
    }
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", translateDocument);
    else translateDocument();
})();

(function () {
    "use strict";

    var wv = window.brennoway;
    // Without a host channel there is nobody to talk to; a second injection must not rebind anything.
    if (!wv || window.toolHost) return;

    var doc = document;
    var seq = 0;
    var pending = new Map();

    var rawKey = window.__toolName;
    var toolKey = typeof rawKey === "string" && rawKey ? rawKey.toLowerCase() : "default";
    var THEME_KEY = "toolTheme:" + toolKey;
    var UI_KEY = "toolUi:" + toolKey;

    // Free texts of the about overlay and maker label.
    var MAKER_LABEL = "Brennoway";
    var MAKER_DESC = t("Brennoway 出品的桌面小工具。");
    var MAKER_AUTHOR = t("Brennoway 团队");
    // No public site exists yet; the row then shows a plain note instead of a link.
    var MAKER_SITE = "";
    var MAKER_RIGHTS = t("© Brennoway 保留所有权利。");

    if (typeof window.__toolLaunchArgs !== "string") window.__toolLaunchArgs = "";

    function post(message) {
        try {
            wv.postMessage(message);
        } catch (e) {
            /* the page keeps working without its host */
        }
    }

    function storageGet(key) {
        try {
            return window.localStorage.getItem(key);
        } catch (e) {
            return null;
        }
    }

    function storageSet(key, value) {
        try {
            window.localStorage.setItem(key, value);
        } catch (e) {
            /* storage may be unavailable; settings then last for this document only */
        }
    }

    // ---- requests ---------------------------------------------------------------------------------

    function request(prefix, message, timeoutMs, query) {
        var id = prefix + ++seq;
        message.id = id;
        return new Promise(function (resolve) {
            var entry = { resolve: resolve, timer: 0, query: query || null };
            pending.set(id, entry);
            if (timeoutMs > 0) {
                entry.timer = setTimeout(function () {
                    if (pending.get(id) !== entry) return;
                    pending.delete(id);
                    resolve({ code: -3, out: t("执行超时"), timeout: true });
                }, timeoutMs);
            }
            post(JSON.stringify(message));
        });
    }

    // Caller data first, then type and id, so neither can be overridden by the caller.
    function generic(type, data, timeoutMs) {
        var message = {};
        if (data && typeof data === "object") {
            Object.keys(data).forEach(function (k) {
                message[k] = data[k];
            });
        }
        delete message.id;
        var ordered = { type: type };
        Object.keys(message).forEach(function (k) {
            if (k !== "type") ordered[k] = message[k];
        });
        return request("x", ordered, timeoutMs || 0);
    }

    function text(v) {
        return v === undefined || v === null ? "" : String(v);
    }

    function timeoutOf(opts) {
        var t = opts && Number(opts.timeoutMs);
        return t > 0 ? t : 0;
    }

    // The last reply text of each query command, under the host's tag for it. A query names the tag
    // it holds; when the host's new text is the same, the reply brings the tag alone and the text is
    // taken from here. Polls of an unchanged table then carry a few bytes instead of the whole table.
    var QUERY_TEXTS_KEPT = 16;
    var queryTexts = new Map();

    function keepQueryText(args, tag, out) {
        queryTexts.delete(args);
        queryTexts.set(args, { tag: tag, out: out });
        if (queryTexts.size > QUERY_TEXTS_KEPT) queryTexts.delete(queryTexts.keys().next().value);
    }

    // The result as the caller sees it: the text in `out`, without the members of the exchange above.
    function settleQuery(query, m) {
        var r = {};
        Object.keys(m).forEach(function (k) {
            if (k !== "tag" && k !== "unchanged") r[k] = m[k];
        });
        if (m.unchanged === true) {
            if (query.held && m.tag === query.held.tag) {
                r.out = query.held.out;
            } else {
                // The host named a text this page does not hold; ask for the whole text next time.
                queryTexts.delete(query.args);
                r.code = -1;
                r.out = "";
            }
        } else if (m.code === 0 && typeof m.tag === "string" && m.tag && typeof m.out === "string") {
            keepQueryText(query.args, m.tag, m.out);
        }
        return r;
    }

    function run(args, opts) {
        opts = opts || {};
        var timeoutMs = timeoutOf(opts);
        var message = { type: "run", id: "", args: text(args), lane: opts.lane || "control", timeoutMs: timeoutMs };
        var query = null;
        if (message.lane === "query") {
            query = { args: message.args, held: queryTexts.get(message.args) || null };
            message.cached = query.held ? query.held.tag : "";
        }
        return request("h", message, timeoutMs, query);
    }

    function pick(opts) {
        opts = opts || {};
        var timeoutMs = timeoutOf(opts);
        return request(
            "p",
            {
                type: "pick",
                id: "",
                mode: opts.mode || "open",
                filter: text(opts.filter),
                title: text(opts.title),
                defaultName: text(opts.defaultName),
            },
            timeoutMs
        );
    }

    function withMode(o, mode) {
        var copy = {};
        if (o && typeof o === "object") {
            Object.keys(o).forEach(function (k) {
                copy[k] = o[k];
            });
        }
        copy.mode = mode;
        return pick(copy);
    }

    var toolHost = {
        run: run,
        call: run,
        pick: pick,
        open: function () {
            return pick({ mode: "open" });
        },
        save: function (o) {
            return withMode(o, "save");
        },
        pickFolder: function (o) {
            return withMode(o, "folder");
        },
        pickMulti: function (o) {
            return withMode(o, "multi");
        },
        openPath: function (path) {
            return generic("openPath", { path: text(path) });
        },
        openUrl: function (url) {
            return generic("openUrl", { url: text(url) });
        },
        mapFolder: function (path) {
            return generic("mapFolder", { path: text(path) });
        },
        clipboardRead: function () {
            return generic("clipboard", { op: "read" });
        },
        clipboardWrite: function (value) {
            return generic("clipboard", { op: "write", text: text(value) });
        },
        getWinPrefs: function () {
            return generic("winpref", { op: "get" }, 2000);
        },
        setWinPrefs: function (size, pos) {
            return generic("winpref", { op: "set", saveSize: !!size, savePos: !!pos }, 2000);
        },
        relaunchAdmin: function (args) {
            var data = {};
            if (args !== undefined) data.args = text(args);
            return generic("relaunchAdmin", data);
        },
        cancel: function (id) {
            post(JSON.stringify({ type: "cancel", id: text(id), policy: "always" }));
        },
        onDrop: function (cb) {
            window.addEventListener("toolhost:drop", function (e) {
                cb(e.detail);
            });
        },
        onLaunch: function (cb) {
            doc.addEventListener("toolhost:launch", function (e) {
                cb(e.detail);
            });
        },
        onEvent: function (cb) {
            window.addEventListener("toolhost:event", function (e) {
                cb(e.detail);
            });
        },
        drag: function () {
            post("drag");
        },
        minimize: function () {
            post("min");
        },
        maximize: function () {
            post("max");
        },
        close: function () {
            post("close");
        },
    };

    function fire(target, name, detail) {
        try {
            target.dispatchEvent(new CustomEvent(name, { detail: detail }));
        } catch (e) {
            /* a listener's failure is the page's own */
        }
    }

    function onHostMessage(m) {
        if (!m || typeof m !== "object") return;
        var type = m.type;
        var hasId = m.id !== undefined && m.id !== null && m.id !== "";
        if ((type === "result" || type === "pick" || type === "clipboard" || type === "action") && hasId) {
            var entry = pending.get(String(m.id));
            if (!entry) return; // timed out already, or never ours
            pending.delete(String(m.id));
            if (entry.timer) clearTimeout(entry.timer);
            entry.resolve(entry.query && type === "result" ? settleQuery(entry.query, m) : m);
            return;
        }
        if (type === "drop") {
            fire(window, "toolhost:drop", Array.isArray(m.paths) ? m.paths : []);
            return;
        }
        if (type === "launch") {
            window.__toolLaunchArgs = typeof m.args === "string" ? m.args : "";
            fire(doc, "toolhost:launch", window.__toolLaunchArgs);
            fire(window, "toolhost:launch", window.__toolLaunchArgs);
            return;
        }
        if (type === "event" || type === "native" || (type !== undefined && !hasId)) {
            fire(window, "toolhost:event", m);
        }
    }

    try {
        wv.addEventListener("message", function (ev) {
            onHostMessage(ev && ev.data);
        });
    } catch (e) {
        /* no replies then; requests without a timeout stay pending */
    }

    window.toolHost = toolHost;

    // ---- small DOM helpers ------------------------------------------------------------------------

    function el(tag, cls, txt) {
        var node = doc.createElement(tag);
        if (cls) node.className = cls;
        if (txt !== undefined) node.textContent = txt;
        return node;
    }

    var SVG = {
        sun:
            '<svg viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="3"/><path d="M8 1.5v1.6M8 12.9v1.6M1.5 8h1.6M12.9 8h1.6M3.4 3.4l1.1 1.1M11.5 11.5l1.1 1.1M3.4 12.6l1.1-1.1M11.5 4.5l1.1-1.1"/></svg>',
        moon: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M13.2 10.2A5.6 5.6 0 0 1 5.8 2.8a5.6 5.6 0 1 0 7.4 7.4z"/></svg>',
        // Sliders rather than a cog, so it does not read as the theme switch's sun beside it.
        gear: '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M2.5 4.5h11M2.5 8h11M2.5 11.5h11"/><circle cx="5.5" cy="4.5" r="1.5" fill="var(--bg-2)"/><circle cx="10.5" cy="8" r="1.5" fill="var(--bg-2)"/><circle cx="7" cy="11.5" r="1.5" fill="var(--bg-2)"/></svg>',
        info: '<svg viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="6.2"/><path d="M8 7.2v4M8 4.8v.2"/></svg>',
    };

    function isInteractive(target, extra) {
        var sel = "button, a, input, select, textarea, [data-act]" + (extra ? ", label, [role=button]" : "");
        return !!(target && target.closest && target.closest(sel));
    }

    function titleBar() {
        return doc.querySelector(".tb");
    }

    function onReady(fn) {
        if (doc.readyState === "loading") doc.addEventListener("DOMContentLoaded", fn, { once: true });
        else fn();
    }

    // ---- theme ------------------------------------------------------------------------------------

    var theme = storageGet(THEME_KEY) === "light" ? "light" : "dark";

    // At document start the root element may not exist yet; attributes are then set once it does.
    function setRootAttr(name, value) {
        if (doc.documentElement) doc.documentElement.setAttribute(name, value);
    }

    function currentTheme() {
        var root = doc.documentElement;
        var value = root ? root.getAttribute("data-theme") : theme;
        return value === "light" ? "light" : "dark";
    }

    function postTheme() {
        post("__theme:" + currentTheme());
    }

    function updateToggle(btn) {
        var dark = currentTheme() === "dark";
        btn.innerHTML = dark ? SVG.sun : SVG.moon;
        var label = dark ? t("切换浅色模式") : t("切换深色模式");
        btn.title = label;
        btn.setAttribute("aria-label", label);
    }

    function setTheme(next) {
        theme = next === "light" ? "light" : "dark";
        setRootAttr("data-theme", theme);
        var btn = doc.querySelector(".tb .theme-toggle");
        if (btn) updateToggle(btn);
        postTheme();
    }

    function ensureThemeToggle() {
        var bar = titleBar();
        if (!bar) return null;
        var btn = bar.querySelector(".theme-toggle");
        if (!btn) {
            btn = el("button", "theme-toggle");
            btn.type = "button";
            btn.setAttribute("data-act", "theme");
            btn.addEventListener("click", function () {
                var next = currentTheme() === "dark" ? "light" : "dark";
                storageSet(THEME_KEY, next);
                setTheme(next);
            });
            var minBtn = bar.querySelector('.wb[data-act="min"]');
            if (minBtn) minBtn.parentNode.insertBefore(btn, minBtn);
            else bar.appendChild(btn);
        }
        updateToggle(btn);
        return btn;
    }

    function themeStep() {
        if (doc.documentElement && !doc.documentElement.hasAttribute("data-theme")) setRootAttr("data-theme", theme);
        ensureThemeToggle();
        postTheme();
    }

    setRootAttr("data-theme", theme);
    themeStep();
    onReady(themeStep);
    window.addEventListener("load", themeStep, { once: true });

    // ---- dialogs ----------------------------------------------------------------------------------

    var layer = null;
    var dialogOpen = null; // { kind, finish }

    function buildLayer() {
        if (layer) return layer;
        var mask = el("div", "ui-mask");
        var box = el("div", "ui-box");
        box.setAttribute("role", "dialog");
        box.setAttribute("aria-modal", "true");
        var title = el("div", "ui-title");
        var body = el("div", "ui-text");
        var input = el("input", "ui-input");
        input.type = "text";
        var actions = el("div", "ui-actions");
        var cancel = el("button", "btn ui-cancel", t("取消"));
        cancel.type = "button";
        var ok = el("button", "btn primary ui-ok", t("确定"));
        ok.type = "button";
        actions.appendChild(cancel);
        actions.appendChild(ok);
        box.appendChild(title);
        box.appendChild(body);
        box.appendChild(input);
        box.appendChild(actions);
        mask.appendChild(box);
        doc.body.appendChild(mask);
        layer = { mask: mask, title: title, text: body, input: input, ok: ok, cancel: cancel };
        window.__uiLayer = layer;

        ok.addEventListener("click", function () {
            if (dialogOpen) dialogOpen.finish("ok");
        });
        cancel.addEventListener("click", function () {
            if (dialogOpen) dialogOpen.finish("cancel");
        });
        mask.addEventListener("mousedown", function (e) {
            if (e.target === mask && dialogOpen) dialogOpen.finish("dismiss");
        });
        doc.addEventListener(
            "keydown",
            function (e) {
                if (!dialogOpen) return;
                if (e.key === "Escape") {
                    e.preventDefault();
                    e.stopPropagation();
                    dialogOpen.finish("dismiss");
                } else if (e.key === "Enter") {
                    if (dialogOpen.kind === "prompt" && doc.activeElement !== layer.input) return;
                    e.preventDefault();
                    e.stopPropagation();
                    dialogOpen.finish("ok");
                }
            },
            true
        );
        return layer;
    }

    function whenBody(fn) {
        if (doc.body) fn();
        else doc.addEventListener("DOMContentLoaded", fn, { once: true });
    }

    // One dialog at a time; a new one settles the previous as dismissed.
    function showDialog(kind, message, title, value, okText) {
        return new Promise(function (resolve) {
            whenBody(function () {
                var l = buildLayer();
                if (dialogOpen) dialogOpen.finish("dismiss");
                l.title.textContent = title ? String(title) : "";
                l.title.style.display = title ? "" : "none";
                l.text.textContent = text(message);
                l.input.style.display = kind === "prompt" ? "" : "none";
                l.input.value = kind === "prompt" ? text(value) : "";
                l.cancel.style.display = kind === "alert" ? "none" : "";
                l.ok.textContent = okText ? String(okText) : t("确定");
                var state = {
                    kind: kind,
                    finish: function (how) {
                        if (dialogOpen !== state) return;
                        dialogOpen = null;
                        l.mask.classList.remove("show");
                        if (kind === "alert") resolve(undefined);
                        else if (kind === "confirm") resolve(how === "ok");
                        else resolve(how === "ok" ? l.input.value : null);
                    },
                };
                dialogOpen = state;
                l.mask.classList.add("show");
                setTimeout(function () {
                    if (dialogOpen !== state) return;
                    if (kind === "prompt") {
                        l.input.focus();
                        l.input.select();
                    } else {
                        l.ok.focus();
                    }
                }, 0);
            });
        });
    }

    window.uiAlert = function (message, title) {
        return showDialog("alert", message, title);
    };
    window.uiConfirm = function (message, title, okText) {
        return showDialog("confirm", message, title, "", okText);
    };
    window.uiPrompt = function (message, value, title) {
        return showDialog("prompt", message, title, value);
    };

    // ---- title bar: drag and double click ---------------------------------------------------------

    var lastDown = null;
    doc.addEventListener(
        "mousedown",
        function (e) {
            var bar = titleBar();
            if (!bar || e.button !== 0 || !bar.contains(e.target)) {
                lastDown = null;
                return;
            }
            if (isInteractive(e.target, true)) return;
            var now = Date.now();
            if (
                lastDown &&
                now - lastDown.t <= 500 &&
                Math.abs(e.clientX - lastDown.x) <= 5 &&
                Math.abs(e.clientY - lastDown.y) <= 5
            ) {
                e.stopPropagation();
                e.preventDefault();
                lastDown = null;
                post("max");
                return;
            }
            lastDown = { t: now, x: e.clientX, y: e.clientY };
        },
        true
    );

    function bindTitleBar() {
        var bar = titleBar();
        if (!bar || bar.__toolDragBound) return;
        bar.__toolDragBound = true;
        bar.addEventListener("mousedown", function (e) {
            if (e.button !== 0 || isInteractive(e.target, false)) return;
            e.preventDefault();
            e.stopPropagation();
            post("drag");
        });
    }

    window.__bindToolWindow = function (opts) {
        opts = opts || {};
        ensureThemeToggle();
        postTheme();
        if (!pageHasOwnOverlays()) {
            ensureMakerLabel();
            ensureOverlayButtons();
        }
        bindTitleBar();
        if (opts.buttons) {
            doc.querySelectorAll(".wb").forEach(function (b) {
                var act = b.getAttribute("data-act");
                if ((act !== "min" && act !== "max" && act !== "close") || b.__toolBound) return;
                b.__toolBound = true;
                b.addEventListener("click", function () {
                    post(act);
                });
            });
        }
    };

    // ---- file drop --------------------------------------------------------------------------------

    function carriesFiles(e) {
        var dt = e.dataTransfer;
        if (!dt) return false;
        var types = dt.types ? Array.prototype.slice.call(dt.types) : [];
        return types.indexOf("Files") >= 0;
    }

    window.addEventListener(
        "dragover",
        function (e) {
            if (!carriesFiles(e)) return;
            e.preventDefault();
            try {
                e.dataTransfer.dropEffect = "copy";
            } catch (err) {
                /* read-only in some engines */
            }
        },
        true
    );
    window.addEventListener(
        "drop",
        function (e) {
            if (!carriesFiles(e)) return;
            e.preventDefault();
            e.stopPropagation();
            var files = e.dataTransfer.files ? Array.prototype.slice.call(e.dataTransfer.files) : [];
            // The host took the files' paths from the drop itself; the page only says when to hand them over.
            if (files.length) post({ type: "dropFiles" });
        },
        true
    );

    // ---- interface settings and about overlays ----------------------------------------------------

    var SIZES = ["small", "normal", "large", "larger", "largest"];
    var SIZE_LABELS = [t("小"), t("标准"), t("大"), t("更大"), t("最大")];
    var COLOR_RE = /^#[0-9a-fA-F]{6}$/;

    function loadUiState() {
        var state = {
            textSize: "normal",
            textColorDark: "",
            textColorLight: "",
            motion: true,
            saveSize: true,
            savePos: true,
        };
        var stored = null;
        try {
            stored = JSON.parse(storageGet(UI_KEY) || "null");
        } catch (e) {
            stored = null;
        }
        if (stored && typeof stored === "object") {
            if (SIZES.indexOf(stored.textSize) >= 0) state.textSize = stored.textSize;
            if (typeof stored.textColorDark === "string" && COLOR_RE.test(stored.textColorDark))
                state.textColorDark = stored.textColorDark;
            if (typeof stored.textColorLight === "string" && COLOR_RE.test(stored.textColorLight))
                state.textColorLight = stored.textColorLight;
            if (typeof stored.motion === "boolean") state.motion = stored.motion;
        }
        return state;
    }

    var ui = loadUiState();
    var overlays = null; // { settings, about, ... } once built
    var startedOverlay = false;

    function saveUiState() {
        storageSet(
            UI_KEY,
            JSON.stringify({
                textSize: ui.textSize,
                textColorDark: ui.textColorDark,
                textColorLight: ui.textColorLight,
                motion: ui.motion,
            })
        );
    }

    function pageHasOwnOverlays() {
        return !!(doc.getElementById("settingsMask") && doc.getElementById("aboutMask"));
    }

    function reducedMotion() {
        try {
            return !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
        } catch (e) {
            return false;
        }
    }

    function motionOn() {
        return ui.motion && !reducedMotion();
    }

    function setRootAttrs() {
        setRootAttr("data-tool-text", ui.textSize);
        setRootAttr("data-tool-motion", ui.motion ? "on" : "off");
    }

    function titleElement() {
        return doc.querySelector(".tb .title") || doc.getElementById("tbTitle");
    }

    function ensureMakerLabel() {
        var t = titleElement();
        if (!t || (t.parentNode && t.parentNode.classList && t.parentNode.classList.contains("title-wrap"))) return;
        var wrap = el("span", "title-wrap");
        t.parentNode.insertBefore(wrap, t);
        wrap.appendChild(t);
        wrap.appendChild(el("span", "title-brand", MAKER_LABEL));
    }

    function ensureOverlayButtons() {
        var bar = titleBar();
        if (!bar) return;
        var anchor = bar.querySelector(".theme-toggle") || bar.querySelector('.wb[data-act="min"]');
        var about = bar.querySelector(".toolui-about-toggle");
        if (!about) {
            about = el("button", "toolui-about-toggle");
            about.type = "button";
            about.title = t("关于");
            about.setAttribute("aria-label", t("关于"));
            about.innerHTML = SVG.info;
            about.addEventListener("click", function (e) {
                openOverlay("about");
                burst(e.clientX, e.clientY, 14);
            });
            if (anchor) bar.insertBefore(about, anchor);
            else bar.appendChild(about);
        }
        if (!bar.querySelector(".toolui-settings-toggle")) {
            var settings = el("button", "toolui-settings-toggle");
            settings.type = "button";
            settings.title = t("设置");
            settings.setAttribute("aria-label", t("设置"));
            settings.innerHTML = SVG.gear;
            settings.addEventListener("click", function (e) {
                openOverlay("settings");
                burst(e.clientX, e.clientY, 8);
            });
            bar.insertBefore(settings, about);
        }
    }

    function overlayHead(titleText) {
        var head = el("div", "toolui-head");
        head.appendChild(el("h2", "", titleText));
        var close = el("button", "toolui-close", "✕");
        close.type = "button";
        close.setAttribute("aria-label", t("关闭"));
        head.appendChild(close);
        return { head: head, close: close };
    }

    function row(labelText, noteText, control) {
        var r = el("div", "toolui-row");
        var label = el("div", "label");
        label.appendChild(el("span", "", labelText));
        var note = el("span", "note", noteText);
        label.appendChild(note);
        r.appendChild(label);
        r.appendChild(control);
        return { row: r, note: note };
    }

    function makeSwitch(onToggle) {
        var s = el("button", "toolui-switch");
        s.type = "button";
        s.setAttribute("role", "switch");
        s.setAttribute("aria-checked", "false");
        s.addEventListener("click", function () {
            onToggle(s.getAttribute("aria-checked") !== "true");
        });
        return s;
    }

    function buildOverlays() {
        if (overlays || !doc.body) return;
        var o = {};

        // Settings
        var sMask = el("div", "toolui-mask toolui-settings");
        sMask.id = "tooluiSettingsMask";
        var sBox = el("div", "toolui-box");
        sBox.setAttribute("role", "dialog");
        var sHead = overlayHead(t("设置"));
        sBox.appendChild(sHead.head);

        var sizes = el("div", "toolui-sizes");
        o.sizeButtons = SIZES.map(function (name, i) {
            var b = el("button", "", SIZE_LABELS[i]);
            b.type = "button";
            b.setAttribute("data-size", name);
            b.addEventListener("click", function () {
                ui.textSize = name;
                saveUiState();
                applyUiState();
            });
            sizes.appendChild(b);
            return b;
        });
        sBox.appendChild(row(t("文字大小"), t("内容区、控件、状态栏"), sizes).row);

        var colorWrap = el("div", "toolui-color");
        var picker = el("input");
        picker.type = "color";
        picker.addEventListener("input", function () {
            if (!COLOR_RE.test(picker.value)) return;
            if (currentTheme() === "light") ui.textColorLight = picker.value;
            else ui.textColorDark = picker.value;
            saveUiState();
            applyUiState();
        });
        var resetColor = el("button", "", t("恢复主题色"));
        resetColor.type = "button";
        resetColor.addEventListener("click", function () {
            if (currentTheme() === "light") ui.textColorLight = "";
            else ui.textColorDark = "";
            saveUiState();
            applyUiState();
        });
        colorWrap.appendChild(picker);
        colorWrap.appendChild(resetColor);
        var colorRow = row(t("文字颜色"), t("深色/浅色分开保存"), colorWrap);
        sBox.appendChild(colorRow.row);
        o.picker = picker;
        o.colorNote = colorRow.note;

        o.motionSwitch = makeSwitch(function (on) {
            ui.motion = on;
            saveUiState();
            applyUiState();
        });
        sBox.appendChild(row(t("界面动效"), t("聚光、涟漪、按钮与弹窗动画"), o.motionSwitch).row);

        function sendPrefs() {
            toolHost.setWinPrefs(ui.saveSize, ui.savePos).then(applyWinPrefs);
        }
        o.sizeSwitch = makeSwitch(function (on) {
            ui.saveSize = on;
            applyUiState();
            sendPrefs();
        });
        sBox.appendChild(row(t("保存窗口大小"), t("关闭后每次启动使用默认尺寸"), o.sizeSwitch).row);
        o.posSwitch = makeSwitch(function (on) {
            ui.savePos = on;
            applyUiState();
            sendPrefs();
        });
        sBox.appendChild(row(t("保存窗口位置"), t("关闭后每次启动居中显示"), o.posSwitch).row);
        sBox.appendChild(el("div", "toolui-foot", t("设置保存在本机，仅影响当前工具；窗口开关在关闭时生效。")));
        sMask.appendChild(sBox);

        // About
        var aMask = el("div", "toolui-mask toolui-about");
        aMask.id = "tooluiAboutMask";
        var aBox = el("div", "toolui-box");
        aBox.setAttribute("role", "dialog");
        var aHead = overlayHead(t("关于"));
        aBox.appendChild(aHead.head);
        var icon = el("img", "toolui-about-icon");
        icon.alt = "";
        icon.addEventListener("click", function (e) {
            burst(e.clientX, e.clientY, 12);
        });
        aBox.appendChild(icon);
        o.aboutIcon = icon;
        o.aboutName = el("div", "toolui-about-name");
        o.aboutId = el("div", "toolui-about-id");
        o.aboutVer = el("div", "toolui-about-ver");
        o.aboutDesc = el("div", "toolui-about-desc");
        aBox.appendChild(o.aboutName);
        aBox.appendChild(o.aboutId);
        aBox.appendChild(o.aboutVer);
        aBox.appendChild(o.aboutDesc);
        var rows = el("div", "toolui-about-rows");
        var authorRow = el("div", "toolui-row");
        authorRow.appendChild(el("span", "", t("作者")));
        authorRow.appendChild(el("span", "", MAKER_AUTHOR));
        rows.appendChild(authorRow);
        var siteRow = el("div", "toolui-row");
        siteRow.appendChild(el("span", "", t("网站")));
        if (MAKER_SITE) {
            var link = el("a", "", MAKER_SITE);
            link.href = "#";
            link.addEventListener("click", function (e) {
                e.preventDefault();
                toolHost.openUrl(MAKER_SITE);
            });
            siteRow.appendChild(link);
        } else {
            siteRow.appendChild(el("span", "", t("暂无")));
        }
        rows.appendChild(siteRow);
        aBox.appendChild(rows);
        aBox.appendChild(el("div", "toolui-rights", MAKER_RIGHTS));
        aMask.appendChild(aBox);

        doc.body.appendChild(sMask);
        doc.body.appendChild(aMask);
        o.settings = { mask: sMask, box: sBox, close: sHead.close, name: "settings" };
        o.about = { mask: aMask, box: aBox, close: aHead.close, name: "about" };
        overlays = o;

        [o.settings, o.about].forEach(function (ov) {
            ov.close.addEventListener("click", function () {
                closeOverlay(ov);
            });
            ov.mask.addEventListener("mousedown", function (e) {
                if (e.target === ov.mask) closeOverlay(ov);
            });
        });

        doc.addEventListener(
            "keydown",
            function (e) {
                var open = openOverlayNow();
                if (!open || dialogOpen) return;
                if (e.key === "Escape") {
                    e.preventDefault();
                    closeOverlay(open);
                } else if (e.key === "Tab" && open === o.about) {
                    var items = Array.prototype.slice.call(open.box.querySelectorAll("button, a[href]"));
                    if (!items.length) return;
                    var i = items.indexOf(doc.activeElement);
                    var next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : (i + 1) % items.length;
                    e.preventDefault();
                    items[next].focus();
                }
            },
            true
        );
    }

    function openOverlayNow() {
        if (!overlays) return null;
        if (overlays.settings.mask.classList.contains("open")) return overlays.settings;
        if (overlays.about.mask.classList.contains("open")) return overlays.about;
        return null;
    }

    var prefsInFlight = false;

    function applyWinPrefs(reply) {
        if (!reply || reply.ok === false) return;
        if (typeof reply.saveSize === "boolean") ui.saveSize = reply.saveSize;
        if (typeof reply.savePos === "boolean") ui.savePos = reply.savePos;
        applyUiState();
    }

    function askWinPrefs() {
        if (prefsInFlight) return;
        prefsInFlight = true;
        toolHost.getWinPrefs().then(function (reply) {
            prefsInFlight = false;
            applyWinPrefs(reply);
        });
    }

    var aboutReturnFocus = null;

    function openOverlay(name) {
        buildOverlays();
        if (!overlays) return;
        var ov = overlays[name];
        var other = name === "settings" ? overlays.about : overlays.settings;
        if (other.mask.classList.contains("open")) {
            other.mask.classList.remove("show", "open");
        }
        if (name === "about") {
            aboutReturnFocus = doc.activeElement;
            fillAbout();
        } else {
            askWinPrefs();
            // The page may add its own rows (the engine's settings) and refresh them on each opening.
            fire(doc, "toolui:settings", { box: ov.box });
        }
        ov.mask.classList.add("open");
        // Let the display change land before the transition starts.
        setTimeout(function () {
            ov.mask.classList.add("show");
        }, 0);
        setTimeout(function () {
            if (ov.mask.classList.contains("open")) ov.close.focus();
        }, 40);
        spotHide();
        syncBorder();
    }

    function closeOverlay(ov) {
        if (!ov.mask.classList.contains("open")) return;
        ov.mask.classList.remove("show");
        setTimeout(function () {
            if (!ov.mask.classList.contains("show")) ov.mask.classList.remove("open");
            if (ov.name === "about" && aboutReturnFocus && aboutReturnFocus.focus) aboutReturnFocus.focus();
            syncBorder();
        }, 180);
        // The border follows at once; the mask fades out on its own.
        ov.closing = true;
        syncBorder(ov);
    }

    function fillAbout() {
        var o = overlays;
        var logo = doc.querySelector(".tb img");
        if (logo && logo.getAttribute("src") && logo.style.display !== "none") {
            o.aboutIcon.src = logo.getAttribute("src");
            o.aboutIcon.style.display = "";
        } else {
            o.aboutIcon.style.display = "none";
        }
        var meta = doc.querySelector('meta[name="tool-cli"]');
        var cli = meta ? String(meta.getAttribute("content") || "") : "";
        var id = cli;
        o.aboutName.textContent = doc.title || id || t("工具箱");
        o.aboutId.textContent = id;
        var version = "v1.0";
        doc.querySelectorAll("footer span, .ft span").forEach(function (s) {
            var t = (s.textContent || "").trim();
            if (/^[vV]\d+(\.\d+){0,2}$/.test(t)) version = t;
        });
        o.aboutVer.textContent = version;
        var desc = doc.querySelector('meta[name="tool-desc"]');
        o.aboutDesc.textContent = (desc && desc.getAttribute("content")) || MAKER_DESC;
    }

    function applyUiState() {
        setRootAttrs();
        if (!overlays) return;
        var o = overlays;
        var light = currentTheme() === "light";
        var custom = light ? ui.textColorLight : ui.textColorDark;
        var targets = [doc.querySelector(".main"), doc.querySelector("footer"), o.settings.box, o.about.box];
        targets.forEach(function (t) {
            if (!t) return;
            if (custom) {
                t.style.setProperty("--text", custom);
                t.style.setProperty("--text-2", custom);
                t.style.setProperty("--text-3", custom);
            } else {
                t.style.removeProperty("--text");
                t.style.removeProperty("--text-2");
                t.style.removeProperty("--text-3");
            }
        });
        o.sizeButtons.forEach(function (b) {
            b.classList.toggle("on", b.getAttribute("data-size") === ui.textSize);
        });
        var shown = custom;
        if (!shown) {
            var v = "";
            try {
                v = getComputedStyle(doc.documentElement).getPropertyValue("--text").trim();
            } catch (e) {
                v = "";
            }
            shown = COLOR_RE.test(v) ? v.toLowerCase() : light ? "#1c2430" : "#f5f7fb";
        }
        o.picker.value = shown;
        o.colorNote.textContent = light ? t("浅色模式单独保存") : t("深色模式单独保存");
        o.motionSwitch.setAttribute("aria-checked", ui.motion ? "true" : "false");
        o.sizeSwitch.setAttribute("aria-checked", ui.saveSize ? "true" : "false");
        o.posSwitch.setAttribute("aria-checked", ui.savePos ? "true" : "false");
        if (!motionOn()) resetEffects();
    }

    // ---- border sync ------------------------------------------------------------------------------

    function parseColor(value) {
        var m = /rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:[,\s/]+([\d.]+%?))?\s*\)/.exec(value || "");
        if (m) {
            var a = m[4] === undefined ? 1 : m[4].slice(-1) === "%" ? parseFloat(m[4]) / 100 : parseFloat(m[4]);
            return [+m[1], +m[2], +m[3], a];
        }
        var h = /^#([0-9a-f]{6})$/i.exec((value || "").trim());
        if (h) {
            var n = parseInt(h[1], 16);
            return [(n >> 16) & 255, (n >> 8) & 255, n & 255, 1];
        }
        return null;
    }

    function hex2(v) {
        var c = Math.max(0, Math.min(255, Math.round(v)));
        return (c < 16 ? "0" : "") + c.toString(16);
    }

    function syncBorder(leaving) {
        var open = openOverlayNow();
        if (!open || open === leaving) {
            post("__border:reset");
            return;
        }
        var over = null;
        var under = null;
        try {
            over = parseColor(getComputedStyle(open.mask).backgroundColor);
            under = parseColor(getComputedStyle(doc.body).backgroundColor);
        } catch (e) {
            over = null;
        }
        if (!over || !under) {
            post("__border:reset");
            return;
        }
        var a = over[3];
        post(
            "__border:" +
                hex2(over[0] * a + under[0] * (1 - a)) +
                hex2(over[1] * a + under[1] * (1 - a)) +
                hex2(over[2] * a + under[2] * (1 - a))
        );
    }

    // ---- effects ----------------------------------------------------------------------------------

    var spot = null;
    var spotPending = null;
    var spotLast = 0;
    var finePointer = (function () {
        try {
            return !window.matchMedia || window.matchMedia("(pointer: fine)").matches;
        } catch (e) {
            return true;
        }
    })();

    function spotHide() {
        if (spot) spot.classList.remove("on");
    }

    function resetEffects() {
        spotHide();
        doc.querySelectorAll(".toolui-ripple, .toolui-burst-ring, .toolui-particle").forEach(function (n) {
            n.remove();
        });
    }

    function frame(fn) {
        (window.requestAnimationFrame || setTimeout)(fn);
    }

    function installEffects() {
        if (!doc.body || spot) return;
        spot = el("div", "toolui-spot");
        doc.body.appendChild(spot);
        doc.addEventListener("pointermove", function (e) {
            if (!finePointer || !motionOn()) return;
            spotPending = { x: e.clientX, y: e.clientY };
            var now = Date.now();
            if (now - spotLast < 32) return;
            spotLast = now;
            frame(function () {
                if (!spotPending || !motionOn()) return;
                if (openOverlayNow()) {
                    spotHide();
                } else {
                    spot.style.transform = "translate(" + spotPending.x + "px," + spotPending.y + "px)";
                    spot.classList.add("on");
                }
                overlayLight(spotPending.x, spotPending.y);
            });
        });
        doc.documentElement.addEventListener("mouseleave", spotHide);
        window.addEventListener("blur", spotHide);
        doc.addEventListener(
            "pointerdown",
            function (e) {
                if (e.button !== 0 || !finePointer || !motionOn()) return;
                var b = e.target && e.target.closest && e.target.closest("button");
                if (!b || b.disabled) return;
                ripple(b, e.clientX, e.clientY);
            },
            true
        );
    }

    function ripple(button, x, y) {
        var r = button.getBoundingClientRect();
        var d = Math.max(24, Math.min(88, Math.max(r.width, r.height) * 1.12));
        var ring = el("span", "toolui-ripple");
        ring.style.width = d + "px";
        ring.style.height = d + "px";
        ring.style.left = x - r.left + "px";
        ring.style.top = y - r.top + "px";
        button.appendChild(ring);
        setTimeout(function () {
            ring.remove();
        }, 520);
    }

    function burst(x, y, count) {
        if (!motionOn() || !doc.body) return;
        var n = count || 14;
        var ring = el("div", "toolui-burst-ring");
        ring.style.left = x + "px";
        ring.style.top = y + "px";
        doc.body.appendChild(ring);
        setTimeout(function () {
            ring.remove();
        }, 650);
        for (var i = 0; i < n; i++) {
            var angle = (i / n) * Math.PI * 2 + (Math.random() - 0.5) * 0.45;
            var dist = 18 + Math.random() * 36;
            var p = el("div", "toolui-particle");
            p.style.left = x + "px";
            p.style.top = y + "px";
            p.style.setProperty("--dx", Math.cos(angle) * dist + "px");
            p.style.setProperty("--dy", Math.sin(angle) * dist - 6 + "px");
            p.style.setProperty("--rot", Math.round(Math.random() * 240 - 120) + "deg");
            p.style.animationDelay = (Math.random() * 0.04).toFixed(3) + "s";
            p.style.background = i % 3 === 0 ? "var(--accent)" : "var(--accent-2)";
            doc.body.appendChild(p);
            (function (node) {
                setTimeout(function () {
                    node.remove();
                }, 780);
            })(p);
        }
    }

    var lightLast = 0;
    function overlayLight(x, y) {
        var open = openOverlayNow();
        if (!open) return;
        var now = Date.now();
        if (open.name === "settings" && now - lightLast < 32) return;
        lightLast = now;
        var r = open.box.getBoundingClientRect();
        if (!r.width || !r.height) return;
        var px = Math.max(0, Math.min(1, (x - r.left) / r.width));
        var py = Math.max(0, Math.min(1, (y - r.top) / r.height));
        open.box.style.setProperty("--mx", (px * 100).toFixed(1) + "%");
        open.box.style.setProperty("--my", (py * 100).toFixed(1) + "%");
        if (open.name === "about") {
            open.box.style.transform =
                "perspective(800px) rotateX(" +
                ((0.5 - py) * 2.2).toFixed(2) +
                "deg) rotateY(" +
                ((px - 0.5) * 2.6).toFixed(2) +
                "deg)";
        }
    }

    // ---- start-up ---------------------------------------------------------------------------------

    function overlayStart() {
        if (pageHasOwnOverlays()) return;
        startedOverlay = true;
        ensureMakerLabel();
        buildOverlays();
        ensureOverlayButtons();
        applyUiState();
        installEffects();
        askWinPrefs();
        setRootAttrs();
        try {
            new MutationObserver(function () {
                applyUiState();
                syncBorder();
            }).observe(doc.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
        } catch (e) {
            /* without observers the overlay keeps the colours it had */
        }
        syncBorder();
    }

    setRootAttrs();
    onReady(overlayStart);
    window.addEventListener(
        "load",
        function () {
            if (pageHasOwnOverlays()) return;
            if (!startedOverlay) {
                overlayStart();
                return;
            }
            ensureMakerLabel();
            ensureOverlayButtons();
            applyUiState();
        },
        { once: true }
    );

    fire(doc, "toolhost:ready", null);
})();
