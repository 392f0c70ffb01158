/*
 * Builds the manual text in a given language. Each section is passed to Translate separately with
 * the language. The translated sections are then joined in array order, with one newline between
 * them. Every section ends in its own newline, so the join leaves exactly one blank line between
 * sections. ManualText is a thin public wrapper; its default language comes from the process
 * locale, as declared in the header.
 */
#include "entry/manual.h"

#include <string_view>

namespace entry
{
namespace
{

// Columns line up on a terminal, where each Chinese character takes two cells. Each section is one
// catalogue text, so that a translation keeps its own columns; the sections are joined by blank lines.
std::string Manual(common::i18n::Language language)
{
    using common::i18n::Translate;
    // One entry per manual section, printed in this order. Each begins with a heading line,
    // followed by lines indented by two spaces, and ends with a newline. The command and option
    // columns are padded with spaces so that the descriptions start in the same terminal cell on
    // each line. Adding or changing a line means keeping that padding and the trailing newline, or
    // the section misaligns or runs into the next one. A new section is simply another Translate
    // call appended to the array.
    const std::string_view sections[] = {
        Translate("Brennoway · 汲川\n"
                  "多任务下载器：HTTP/HTTPS 断点续传、限速、暂停恢复、完成列表。\n",
                  language),
        Translate("用法\n"
                  "  brennoway                             打开图形界面（连上本用户的引擎，没有就拉起一个）\n"
                  "  brennoway --api <命令> [选项]         命令行接口（没有引擎在跑时在后台拉起，不开窗口）\n"
                  "  brennoway --headless                  只运行下载引擎（无窗口；手动或由用户服务启动）\n"
                  "  brennoway --help                      显示本手册（/? /help -h 等效）\n",
                  language),
        Translate("命令\n"
                  "  status                        运行状态与总进度\n"
                  "  list [--count <n>]            列出任务\n"
                  "  add --url <地址>              新建下载（http/https）\n"
                  "  add --input <文件>            批量新建，每行一个地址（- = 标准输入；--url 也可重复）\n"
                  "  get --id <任务号>             查看单任务详情\n"
                  "  pause / resume --id <任务号>  暂停 / 继续单个任务\n"
                  "  remove --id <任务号>          移除任务\n"
                  "  pauseAll / resumeAll          全部暂停 / 全部继续\n"
                  "  limit --bytes-per-sec <n>     全局限速（0 = 不限）\n"
                  "  config get                    查看设置\n"
                  "  config set [选项]             修改设置，立即生效并写入设置文件：\n"
                  "    --speed-limit <n>           全局限速，字节/秒（0 = 不限）\n"
                  "    --max-active <1-10>         同时下载数（默认 3；调低时正在下载的任务照常完成）\n"
                  "    --download-dir <绝对路径>   下载目录（下次启动引擎时生效；\"\" = 默认目录）\n"
                  "    --notify on|off             桌面通知\n"
                  "  openDir                       打开下载目录\n"
                  "  clearDone                     清空已完成列表（连同完成记录）\n"
                  "  wait [--after <n>] [--wait-ms <毫秒>]\n"
                  "                                等引擎的变更号不同于 n 时回复 {\"change\":N}（到时限则原样回复）；\n"
                  "                                前端据此只在有变化时重新拉取列表\n"
                  "  quit                          保存续传记录后停止引擎（没有引擎在跑时什么也不启动）\n",
                  language),
        Translate("选项\n"
                  "  --no-launch        目标没在跑时不自动拉起（纯脚本场景）\n"
                  "  --timeout <毫秒>    等待回执超时，默认 8000\n"
                  "  --json             输出 JSON（默认）\n"
                  "  --pipe-name        打印 API 套接字的路径后退出\n"
                  "  --socket <路径>    改连另一个引擎的套接字（如 ssh -L 转发到本地的），不自动拉起\n"
                  "  --wait             add / resume 后等到任务结束，终端上显示进度\n"
                  "  --checksum <摘要>  add 的完成校验：sha-256=<十六进制>（也可 sha-512、sha-1），不符则报“校验失败”\n"
                  "  --again            add：列表里已下载完成的同一链接仍再下载一次（未完成的同一链接总被拒绝）\n",
                  language),
        Translate("请求头（仅 add，且只带一个 --url）\n"
                  "  --referer <地址>          以 Referer 发送\n"
                  "  --user-agent <文本>       代替 Brennoway 自己的 User-Agent\n"
                  "  --header '名称: 值'       再发一个请求头，可重复；Host、Range、Content-Length、Connection、\n"
                  "                            Transfer-Encoding 等由引擎自己发送，不能指定\n"
                  "  --load-cookies <文件>     Netscape 格式的 Cookie 文件（curl、wget、aria2c 读写的格式，\n"
                  "                            #HttpOnly_ 开头的行照收，过期的 Cookie 略去）\n"
                  "  --file-name <文件名>      建议的文件名；服务器的 Content-Disposition 给了名字时以它为准\n"
                  "  这些请求头随任务的每个请求发出（探测、每个分段、每次重连）。重定向到别的主机时，\n"
                  "  Cookie 按域名、路径、secure 和有效期逐个请求挑选（与浏览器相同），Authorization\n"
                  "  和名为 Cookie 的请求头不发往别的主机；Referer、User-Agent 和其余请求头每一跳照发。\n"
                  "  它们的值都按密码对待：只存放在 $XDG_STATE_HOME/brennoway/logins 下仅本人可读的\n"
                  "  文件里，随任务删除，不写进下载目录、日志和回执（列表只给出请求头的名称）；\n"
                  "  重启后恢复的任务照样发送。\n",
                  language),
        Translate("登录\n"
                  "  地址里的用户名和密码（https://用户:密码@主机/…）或 ~/.netrc 中该主机的条目，\n"
                  "  仅在服务器要求时（Basic/Digest）发给该主机；密码不写进下载目录、列表和回执。\n",
                  language),
        Translate("后台引擎\n"
                  "  --api 拉起的引擎（brennoway --headless --on-demand）在新会话里运行，标准输入输出\n"
                  "  接 /dev/null；10 分钟没有请求、也没有排队或下载中的任务时自行退出（暂停的任务\n"
                  "  下次从续传记录恢复）。手动或由用户服务启动的引擎一直运行，直到 quit、SIGTERM\n"
                  "  或 SIGINT；每种方式都先保存续传记录。\n",
                  language),
        Translate("窗口\n"
                  "  窗口是引擎的客户端：脚本、用户服务或手动启动的引擎在跑时直接连上它；没有\n"
                  "  就在后台拉起一个（brennoway --headless --on-demand --for-window）。关闭窗口时\n"
                  "  排队或下载中的任务在后台继续下载（桌面通知说明有几个）；窗口拉起的引擎在\n"
                  "  没有排队或下载中的任务后随之退出，其余的引擎照常运行。再次运行 brennoway\n"
                  "  回到同一个引擎。\n"
                  "  退出（标题栏菜单或设置面板）同时结束窗口和引擎：有任务在下载时先确认，\n"
                  "  引擎保存续传记录后停止（不论由谁启动），窗口随之关闭。设置面板里的限速、\n"
                  "  同时下载数、下载目录（桌面的目录选择框）和桌面通知就是引擎的 config 设置。\n"
                  "  键盘：Enter 下载输入框中的链接（Shift+Enter 换行），Ctrl+A 全选任务，Delete 确认后\n"
                  "  删除所选，Ctrl+V（输入框外）与拖入链接或链接列表文件会先列出再加入；右键任务打开菜单。\n",
                  language),
        Translate("桌面通知\n"
                  "  任务完成或失败时，引擎经会话总线发桌面通知（文件名；失败时附原因）；通知服务\n"
                  "  支持操作时带“打开文件”“打开目录”。没有会话总线或通知服务时什么也不发生。\n",
                  language),
        Translate("浏览器扩展\n"
                  "  /usr/share/brennoway/browser 下是 Chromium（chromium/）和 Firefox（.xpi）的扩展：\n"
                  "  链接、选中文字和媒体的右键菜单“用 Brennoway 下载”，带上页面地址（Referer）、\n"
                  "  Cookie 和浏览器的 User-Agent；可选接管浏览器自己的下载。浏览器经\n"
                  "  brennoway-native-host 连到引擎（没有引擎在跑时不开窗口拉起）；软件包已为所有\n"
                  "  用户登记，装在别处时运行 brennoway-native-host --install-user。\n",
                  language),
        Translate("设置与完成记录\n"
                  "  设置保存在 $XDG_CONFIG_HOME/brennoway/engine.ini（默认 ~/.config/brennoway/），\n"
                  "  重启后照旧。已完成的任务记在 $XDG_STATE_HOME/brennoway/history（默认\n"
                  "  ~/.local/state/brennoway/，仅本人可读，保留最近 10000 条），重启后仍列为已完成；\n"
                  "  移除或清空已完成时一并删去记录，下载的文件保留。\n",
                  language),
        Translate("环境变量\n"
                  "  BRENNOWAY_SOCKET          同 --socket\n"
                  "  BRENNOWAY_NOTIFY=0        关闭桌面通知（优先于设置）\n"
                  "  BRENNOWAY_IDLE_EXIT_MS    自行退出前的空闲时长（毫秒，默认 600000）\n"
                  "  BRENNOWAY_DOWNLOAD_DIR    下载目录（优先于设置）\n"
                  "  LANG、LC_MESSAGES、LC_ALL、LANGUAGE\n"
                  "                            界面语言：中文区域（zh_*）用中文，其余用英文\n",
                  language),
        Translate("示例\n"
                  "  brennoway --api add --url https://example.com/files/a.zip\n"
                  "  brennoway --api add --input links.txt --wait\n"
                  "  brennoway --api add --url https://用户:密码@example.com/a.iso --checksum sha-256=<十六进制>\n"
                  "  brennoway --api add --url https://example.com/a.zip --referer https://example.com/ \\\n"
                  "      --load-cookies cookies.txt --header 'X-Requested-With: Brennoway'\n"
                  "  brennoway --api list --count 10\n"
                  "  brennoway --api limit --bytes-per-sec 2097152\n"
                  "  brennoway --api config set --max-active 5\n"
                  "  brennoway --api status --socket /tmp/bw.sock\n",
                  language),
        Translate("退出码\n"
                  "  0 = 成功；2 = 参数错误；3 = 连不上引擎（quit 时没有引擎在跑）；其余为接口错误\n"
                  "  2 = 有地址被拒绝（回执逐条列出）；4 = --wait 等到的任务失败或被取消\n"
                  "  130 = Ctrl+C 中断 --wait（任务照常下载）\n",
                  language),
    };
    // Accumulates the joined manual. It starts empty so the first section gets no separator.
    std::string text;
    // Takes each section by value; a string_view copy is only a pointer and a length.
    for (const std::string_view section : sections)
    {
        // Adds the separator only after something has been written. For sections "A\n", "B\n" and
        // "C\n", the result is "A\n\nB\n\nC\n". A section that translates to an empty text adds
        // nothing itself, and if it is the first one, the next section also gets no separator.
        if (!text.empty())
            text.push_back('\n');
        // Appends the section's bytes unchanged. Any line breaks inside a translation are kept as
        // they are.
        text.append(section);
    }
    // Returned as one LF-terminated string, ready for ShowManual or any other writer.
    return text;
}

} // namespace

// Public entry point to the private builder. The builder runs in full on each call and keeps no
// cache.
std::string ManualText(common::i18n::Language language)
{
    // Nothing here depends on earlier calls, so repeated calls with the same language give the
    // same text.
    return Manual(language);
}

} // namespace entry
