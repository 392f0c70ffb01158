/*
 * Finds the uid that owns the other end of an IPv4 TCP connection on this machine by asking the
 * kernel's sock_diag netlink interface. It reads both addresses of fd and builds an inet_diag
 * request naming the peer's socket by swapping source and destination. It sends that request as
 * one datagram, then reads one reply without blocking. The uid is taken from the first
 * inet_diag_msg once its ports match. Every failure along the way yields nullopt.
 */
#include "platform/socket_owner.h"

#include "platform/unique_fd.h"

#include <array>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform
{

std::optional<uid_t> LocalTcpPeerUid(int fd)
{
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof(local);
    socklen_t peer_size = sizeof(peer);
    // Only IPv4 is handled. An AF_INET6 socket, including one carrying a mapped IPv4 address,
    // returns nothing here.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.sin_family != AF_INET ||
        peer.sin_family != AF_INET)
        return std::nullopt;

    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag)
        return std::nullopt;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so the peer socket matches whatever TCP state it is in.
    message.request.idiag_states = ~0U;
    // The peer's socket: its own end is our peer address, its far end our local one.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // No cookie is known, so the kernel matches by addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.Get(), &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof(kernel)) != static_cast<ssize_t>(sizeof(message)))
        return std::nullopt;

    alignas(nlmsghdr) std::array<char, 8192> reply{};
    // The kernel answers while handling the request, so the reply is already queued.
    const ssize_t n = ::recv(diag.Get(), reply.data(), reply.size(), MSG_DONTWAIT);
    // Stops when recv returns -1 (nothing queued yet) or the reply is too short to be a header
    // plus one inet_diag_msg. A netlink error reply is that short.
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))))
        return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
    // The type check also rejects an NLMSG_ERROR answer that happened to be long enough.
    if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    inet_diag_msg found{};
    // The message is copied out rather than read through a cast, so its alignment inside reply
    // does not matter.
    std::memcpy(&found, NLMSG_DATA(header), sizeof(found));
    // The ports are checked again so that a reply about some other socket is not taken for the
    // peer.
    if (found.id.idiag_sport != peer.sin_port || found.id.idiag_dport != local.sin_port)
        return std::nullopt;
    return static_cast<uid_t>(found.idiag_uid);
}

} // namespace platform
