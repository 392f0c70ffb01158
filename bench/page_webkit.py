"""Loads one page in a WebKitGTK view (the engine of the window) and prints what the page writes into
#bench-result once it starts with "BENCH [". Run with the system Python, which has PyGObject."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

result = {"text": ""}


def main():
    win = Gtk.Window()
    win.set_default_size(980, 640)
    view = WebKit2.WebView()
    win.add(view)
    win.show_all()
    view.load_uri("file://" + sys.argv[1])

    def done(v, res, _data):
        try:
            text = v.evaluate_javascript_finish(res).to_string()
        except GLib.Error:
            return
        if text.startswith("BENCH ["):
            result["text"] = text
            Gtk.main_quit()

    def check():
        view.evaluate_javascript("document.getElementById('bench-result').textContent", -1, None, None, None,
                                 done, None)
        return True

    GLib.timeout_add(500, check)
    GLib.timeout_add(90000, Gtk.main_quit)
    Gtk.main()
    print(result["text"])


main()
