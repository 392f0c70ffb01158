// Launch forwarding between instances of one executable name.
//
// The first window process holds the single-instance lock and, once its window exists, listens on
// <private runtime folder>/brennoway-single.<base name>.sock. A later launch connects there and
// sends one frame: the tag 0x4B575448, then the launch text and the desktop's startup id, each as a
// 32-bit little-endian byte count followed by UTF-8 bytes. The receiver answers one byte once it has
// taken the frame, so the sender exits only after the running window has its text.
#pragma once

#include "common/result.h"
#include "platform/local_socket.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host
{

inline constexpr std::uint32_t kForwardTag = 0x4B575448;
inline constexpr std::size_t kMaxForwardText = 1 << 20;

struct ForwardedLaunch
{
    std::string args;
    std::string startup_id;
};

[[nodiscard]] std::string EncodeForwardFrame(std::string_view args, std::string_view startup_id);
// Nothing unless `bytes` is exactly one frame with the tag and texts within kMaxForwardText.
[[nodiscard]] std::optional<ForwardedLaunch> DecodeForwardFrame(std::string_view bytes);

// The socket path for a base name, in the private runtime folder.
[[nodiscard]] common::Result<std::string> ForwardSocketPath(const std::string& base_name);

enum class ForwardOutcome
{
    kDelivered,
    kNoWindow, // nobody listens (no socket file, or a stale one)
    kFailed,   // a listener was there but did not take the frame in time
};
[[nodiscard]] ForwardOutcome SendForward(const std::string& socket_path, const ForwardedLaunch& launch,
                                         std::chrono::milliseconds budget);

// Takes one frame from an accepted connection of the same user within `budget` and acknowledges it.
[[nodiscard]] std::optional<ForwardedLaunch> ReceiveForward(int connection_fd, std::chrono::milliseconds budget);

} // namespace host
