// The real window under a real X server: each test starts its own Xvfb (a free display number, from
// -displayfd) with openbox as its window manager, runs the program or the host harness there in a
// private environment, and looks at it from outside with xdotool and ImageMagick, as a user's
// desktop would.
#pragma once

#include "tests/support/sandbox.h"
#include "tests/test_paths.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace window_test
{

inline const std::string kProgram = BRENNOWAY_BINARY_DIR "/entry/brennoway";
inline const std::string kHarness = BRENNOWAY_BINARY_DIR "/tests/host/host_harness";
inline const std::string kScreenshots = BRENNOWAY_BINARY_DIR "/window-screenshots";

struct Pixel
{
    int r = -1, g = -1, b = -1;
    [[nodiscard]] unsigned Rgb() const { return static_cast<unsigned>((r << 16) | (g << 8) | b); }
};

struct Geometry
{
    int x = 0, y = 0, width = 0, height = 0;
};

class XSession
{
public:
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    [[nodiscard]] bool Ready() const { return !display_.empty(); }
    [[nodiscard]] const std::string& Display() const { return display_; }
    [[nodiscard]] const std::string& RuntimeDir() const { return runtime_.Path(); }
    [[nodiscard]] std::string Home() const { return home_.Path(); }

    // The locale variables of the programs under test ("NAME=value" each). By default they speak
    // Chinese through LANGUAGE over LANG=C.UTF-8, a locale every machine has: GTK then needs no
    // generated locale and picks no input method for one.
    void SetLocale(std::vector<std::string> locale) { locale_ = std::move(locale); }

    // The private environment of the programs under test; `with_display` false leaves DISPLAY out.
    [[nodiscard]] std::vector<std::string> Environment(bool with_display = true) const;

    // Starts a program with its output in files; Output() reads them back.
    pid_t Start(const std::vector<std::string>& argv, const std::string& name, bool with_display = true);
    [[nodiscard]] std::string Output(const std::string& name) const;
    [[nodiscard]] std::string Errors(const std::string& name) const;
    // The exit code, -1 when it did not end within the budget (it is killed then).
    int Wait(pid_t pid, std::chrono::milliseconds budget);

    // Runs a helper tool to its end and returns its standard output.
    std::string Capture(const std::vector<std::string>& argv, bool with_display = true) const;

    // Visible windows whose WM_CLASS name is `class_name`.
    [[nodiscard]] std::vector<std::string> VisibleWindows(const std::string& class_name) const;
    [[nodiscard]] Geometry WindowGeometry(const std::string& id) const;
    // Saves a screenshot of the window (or of the whole screen for "root") under kScreenshots and
    // returns its pixel at (x, y) of that picture.
    Pixel Screenshot(const std::string& id, const std::string& file_name, int x = 0, int y = 0) const;

private:
    test_support::Sandbox runtime_;
    test_support::Sandbox home_;
    test_support::Sandbox logs_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    std::vector<pid_t> started_;
    std::vector<std::string> locale_ = {"LANG=C.UTF-8", "LANGUAGE=zh_CN"};
};

} // namespace window_test
