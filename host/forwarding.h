// Launch forwarding between instances of one executable name.
//
// The first window process holds the single-instance lock and, once its window exists, listens on
// <private runtime folder>/brennoway-single.<base name>.sock. A later launch connects there and
// sends one frame: the tag 0x4B575448, then the launch text and the desktop's startup id, each as a
// 32-bit little-endian byte count followed by UTF-8 bytes. The receiver answers one byte once the
// window has taken the text, so a sender reports success only when the running window has it.
//
// The listener queues as many connections as the system allows (SOMAXCONN): while the window's
// thread is busy, later launches wait in the queue, each within its own deadline, instead of being
// turned away. A sender that cannot hand its text over by its deadline says so and fails; the
// window does not take a text whose sender has already hung up.
#pragma once

#include "common/result.h"
#include "platform/local_socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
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

// The window's listener on `socket_path`, with the system's backlog.
[[nodiscard]] common::Result<platform::LocalListener> ListenForForwards(const std::string& socket_path);

enum class ForwardOutcome
{
    kDelivered,
    kNoWindow, // nobody listens (no socket file, or a stale one)
    kFailed,   // a listener was there but did not take the text in time, or is not ours
};
struct ForwardResult
{
    ForwardOutcome outcome = ForwardOutcome::kFailed;
    std::string detail; // why, when kFailed: a user text
};
// Hands `launch` over within `budget`: a full queue is waited out and tried again, not taken for
// an answer.
[[nodiscard]] ForwardResult SendForward(const std::string& socket_path, const ForwardedLaunch& launch,
                                        std::chrono::milliseconds budget);

// Takes one frame from an accepted connection of the same user within `budget`, without
// acknowledging it.
[[nodiscard]] std::optional<ForwardedLaunch> ReceiveForward(int connection_fd, std::chrono::milliseconds budget);

// Accepts one waiting connection on `listener_fd`, receives its frame within `budget`, hands it to
// `take` unless the sender has hung up meanwhile, then acknowledges it. False when there was
// nothing to take.
bool ServeOneForward(int listener_fd, std::chrono::milliseconds budget,
                     const std::function<void(const ForwardedLaunch&)>& take);

} // namespace host
