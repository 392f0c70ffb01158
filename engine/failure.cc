#include "engine/failure.h"

#include <cstdio>
#include <iterator>

namespace engine
{
namespace
{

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
        return "URL 格式不正确（只支持 HTTP/HTTPS 直链）";
    case FailureCause::kSessionUnavailable:
        return "无法初始化 HTTP 会话";
    case FailureCause::kCannotConnect:
        return "连接服务器失败";
    case FailureCause::kHttpStatus:
        return "服务器返回 HTTP " + std::to_string(failure.status);
    case FailureCause::kNoSize:
        return "服务器未返回文件大小";
    case FailureCause::kProbeFailed:
        return "探测失败";
    case FailureCause::kThreadNotCreated:
        return "无法创建下载线程";
    case FailureCause::kCannotCreateTarget:
        return "无法创建目标文件（磁盘或权限问题）";
    case FailureCause::kNoSpace:
        return "磁盘空间不足：还需要 " + SizeText(failure.needed, Rounding::kUp) + "，可用 " +
               SizeText(failure.free, Rounding::kDown);
    case FailureCause::kSegmentThreadNotCreated:
        return "无法创建分段线程";
    case FailureCause::kSegmentCannotOpenTarget:
        return "分段打开目标文件失败";
    case FailureCause::kSegmentSessionUnavailable:
        return "分段初始化 HTTP 会话失败";
    case FailureCause::kSegmentRequestFailed:
        return "分段请求失败";
    case FailureCause::kNotRanged:
        return "服务器未按 Range 返回（HTTP " + std::to_string(failure.status) + "）";
    case FailureCause::kDiskWriteFailed:
        return "写盘失败（磁盘可能已满）";
    case FailureCause::kSegmentsIncomplete:
        return "分段未全部完成";
    case FailureCause::kTargetVanished:
        return "目标文件已不存在（下载文件夹被删除、移走或卸载）";
    case FailureCause::kBadReply:
        return "服务器响应无效";
    case FailureCause::kFileChanged:
        return "服务器上的文件已更改";
    case FailureCause::kTransferFailed:
        return "下载失败";
    case FailureCause::kAuthRequired:
        return "需要身份验证（HTTP " + std::to_string(failure.status) + "）";
    case FailureCause::kChecksumMismatch:
        return "校验失败";
    }
    return {};
}

} // namespace engine
