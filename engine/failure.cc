/*
 * Turns a Failure into the text users and the API read. Each named cause maps to one message
 * passed through ApiText, and the causes that carry numbers fill them in with Format: the HTTP
 * status for three of them, and two sizes for a lack of space. SizeText writes those sizes in
 * binary units with one decimal, rounding each one the way the caller asks.
 */
#include "engine/failure.h"

#include "common/i18n.h"

#include <cstdio>
#include <iterator>

namespace engine
{
namespace
{

using common::i18n::ApiText;
using common::i18n::Format;

// Which way SizeText rounds its last decimal: kUp for the space a download needs, kDown for the
// free space.
enum class Rounding
{
    kUp,
    kDown,
};

// One decimal of the largest unit that keeps the value at 1 or more, rounded as told: a need rounded
// up and a free space rounded down never read alike when the need is the larger.
std::string SizeText(std::uint64_t bytes, Rounding rounding)
{
    constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    std::uint64_t scale = 1024;
    std::size_t unit = 0;
    // Each step divides by 1024 more, and the unit index stops at the last name in the list.
    // Example: for 3,500,000 bytes, 3,500,000/1024 = 3417 is 1024 or more, so scale becomes
    // 1,048,576 and the unit MB; 3,500,000/1,048,576 = 3 then ends the loop.
    while (bytes / scale >= 1024 && unit + 1 < std::size(kUnits))
    {
        scale *= 1024;
        ++unit;
    }
    // Tenths of the unit, in integers: a double would round 10.05 either way.
    const std::uint64_t whole = bytes / scale;
    const std::uint64_t rest = bytes % scale;
    std::uint64_t tenths = whole * 10 + rest * 10 / scale; // rest < 2^60: no overflow
    const bool exact = rest * 10 % scale == 0;
    // Only kUp counts a remainder below a tenth. For 3,500,000 bytes, tenths is 33 with a
    // remainder left over, so kUp reads 3.4 MB and kDown reads 3.3 MB.
    if (rounding == Rounding::kUp && !exact)
        ++tenths;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
}

} // namespace

std::string FailureText(const Failure& failure)
{
    switch (failure.cause)
    {
    case FailureCause::kNone:
        return {};
    case FailureCause::kBadUrl:
        return std::string(ApiText("URL 格式不正确（只支持 HTTP/HTTPS 直链）"));
    case FailureCause::kSessionUnavailable:
        return std::string(ApiText("无法初始化 HTTP 会话"));
    case FailureCause::kCannotConnect:
        return std::string(ApiText("连接服务器失败"));
    case FailureCause::kHttpStatus:
        return Format(ApiText("服务器返回 HTTP {1}"), {std::to_string(failure.status)});
    case FailureCause::kNoSize:
        return std::string(ApiText("服务器未返回文件大小"));
    case FailureCause::kProbeFailed:
        return std::string(ApiText("探测失败"));
    case FailureCause::kThreadNotCreated:
        return std::string(ApiText("无法创建下载线程"));
    case FailureCause::kCannotCreateTarget:
        return std::string(ApiText("无法创建目标文件（磁盘或权限问题）"));
    case FailureCause::kNoSpace:
        return Format(ApiText("磁盘空间不足：还需要 {1}，可用 {2}"),
                      {SizeText(failure.needed, Rounding::kUp), SizeText(failure.free, Rounding::kDown)});
    case FailureCause::kSegmentThreadNotCreated:
        return std::string(ApiText("无法创建分段线程"));
    case FailureCause::kSegmentCannotOpenTarget:
        return std::string(ApiText("分段打开目标文件失败"));
    case FailureCause::kSegmentSessionUnavailable:
        return std::string(ApiText("分段初始化 HTTP 会话失败"));
    case FailureCause::kSegmentRequestFailed:
        return std::string(ApiText("分段请求失败"));
    case FailureCause::kNotRanged:
        return Format(ApiText("服务器未按 Range 返回（HTTP {1}）"), {std::to_string(failure.status)});
    case FailureCause::kDiskWriteFailed:
        return std::string(ApiText("写盘失败（磁盘可能已满）"));
    case FailureCause::kSegmentsIncomplete:
        return std::string(ApiText("分段未全部完成"));
    case FailureCause::kTargetVanished:
        return std::string(ApiText("目标文件已不存在（下载文件夹被删除、移走或卸载）"));
    case FailureCause::kBadReply:
        return std::string(ApiText("服务器响应无效"));
    case FailureCause::kFileChanged:
        return std::string(ApiText("服务器上的文件已更改"));
    case FailureCause::kTransferFailed:
        return std::string(ApiText("下载失败"));
    case FailureCause::kAuthRequired:
        return Format(ApiText("需要身份验证（HTTP {1}）"), {std::to_string(failure.status)});
    case FailureCause::kChecksumMismatch:
        return std::string(ApiText("校验失败"));
    }
    // Reached only for a cause value outside the named ones, which then reads as empty, like
    // kNone.
    return {};
}

} // namespace engine
